// The control pipe's transport: a local, full-duplex byte stream between
// the service (server side) and its clients. On Linux a Unix domain socket.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/io.h"

namespace platform {

// One connected client. Read and Write may run on different threads at
// once; Shutdown from any thread; Close only by the owner, once nothing
// else uses the connection.
class PipeConn : public base::Reader, public base::Writer {
 public:
  // Read: the client's end of stream is base::ErrEOF().
  // Write: all bytes, or an error; base::ErrTimeout() when the client has
  // not taken the data within the connection's write limit.

  // Wakes a pending Read (it then sees the end of stream) and makes later
  // writes fail; the connection stays open until Close.
  virtual void Shutdown() = 0;
  virtual void Close() = 0;
  // The local account the client runs as, taken by the system when it
  // connected (Linux: its user id; Windows: the user SID of its process's
  // token); empty when it cannot be told.
  virtual std::string PeerUser() const { return {}; }
};

class PipeListener {
 public:
  virtual ~PipeListener() = default;
  // Waits for the next client.
  virtual base::Result<std::unique_ptr<PipeConn>> Accept() = 0;
  // Makes a pending and every later Accept fail, and removes the pipe's
  // name while it is still this listener's. Any thread.
  virtual void Close() = 0;
};

struct PipeOptions {
  // How long one write may wait for a client that does not read.
  std::chrono::milliseconds writeLimit{2000};
};

// Creates the pipe under path, open to every local user for reading and
// writing. A name left behind by a process that is gone is taken over; one
// that a live server answers on is left to it (an error).
base::Result<std::unique_ptr<PipeListener>> ListenPipe(const std::string& path, PipeOptions opts);

// The pipe's name: $VANTEL_PIPE when set, else the platform's fixed name.
std::string DefaultPipePath();

}  // namespace platform
