// A plain stream connection over a socket descriptor, for tests that need
// the tunnel's connection without TLS: deadlines through poll(), and a
// Close() that wakes a blocked call on another thread.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "glint1/conn.h"

namespace testsupport {

class SocketConn final : public glint1::NetConn {
 public:
  explicit SocketConn(int fd) : fd_(fd) {}
  ~SocketConn() override;
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Status Write(base::ByteView data) override;
  void SetReadDeadline(glint1::Deadline d) override { readDeadline_ = d.time_since_epoch().count(); }
  void SetWriteDeadline(glint1::Deadline d) override { writeDeadline_ = d.time_since_epoch().count(); }
  void Close() override;
  size_t Waiting() override;

  // Two connected ends (a Unix stream socket pair).
  static std::pair<std::unique_ptr<SocketConn>, std::unique_ptr<SocketConn>> Pair();

 private:
  base::Status waitFor(short events, int64_t deadline);
  const int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> readDeadline_{0};
  std::atomic<int64_t> writeDeadline_{0};
};

}  // namespace testsupport
