// What the handshake needs of a connection: a byte stream in both directions
// and the TLS keying-material exporter of the session under it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace glint1 {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;  // Deadline{} means none
inline constexpr Deadline NoDeadline{};

// A stream connection as the tunnel uses it: reads on one task, writes on
// others, deadlines, and a Close() that any task may call to end it.
class NetConn : public base::Reader, public base::Writer {
 public:
  // Deadlines for later calls; NoDeadline clears. A call past its deadline
  // fails with base::ErrTimeout().
  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
  void SetDeadline(Deadline d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }
  // Ends the connection: pending and later calls fail. Safe to call more
  // than once and from any task.
  virtual void Close() = 0;
  // The bytes that have arrived and wait to be read; 0 where unknown.
  virtual size_t Waiting() { return 0; }
  // The bytes that waited when the connection last took more from the
  // system, as the system reported them with that read (no call of its
  // own); Waiting() where it does not. Never more than Waiting(), since
  // nothing was taken since.
  virtual size_t WaitingAtLastRead() { return Waiting(); }
};

class Conn : public NetConn {
 public:
  // length bytes of keying material for label and context. Fails where the
  // TLS session cannot give it safely (TLS 1.2 without extended master secret).
  virtual base::Result<base::Bytes> ExportKeyingMaterial(std::string_view label, base::ByteView context,
                                                          size_t length) = 0;
};

}  // namespace glint1
