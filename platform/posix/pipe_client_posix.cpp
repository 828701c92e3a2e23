// The control pipe client over a Unix domain socket.
#include "platform/pipe_client.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

namespace platform {
namespace {

// Owns the descriptor. Cancel may come from another thread while Read waits, so its flag is
// atomic; the deadline fields are plain and must not be set while a Read is running.
class ClientConn final : public PipeClientConn {
 public:
  explicit ClientConn(int fd) : fd_(fd) {}
  ~ClientConn() override { ::close(fd_); }

  void SetReadDeadline(std::chrono::steady_clock::time_point d) override {
    deadline_ = d;
    has_deadline_ = true;
  }

  // The flag makes later Reads end at once, and the shutdown wakes one that is already waiting.
  // The descriptor stays open until destruction, so its number cannot be reused under that Read.
  void Cancel() override {
    cancelled_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      if (cancelled_) return base::Fail(base::ErrEOF());
      if (has_deadline_) {
        // Rounded up so that a Read never gives up early: 0.4 ms left becomes a wait of 1 ms,
        // where cutting it to 0 would report a timeout before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return base::Fail(base::ErrTimeout());
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        // Starting over computes the time left again, so interruptions do not extend the deadline.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return base::Fail(fmt::format("read: {}", std::strerror(errno)));
        if (r == 0) return base::Fail(base::ErrTimeout());
      }
      // buf must not be empty: a recv of zero bytes returns 0, which is taken for the end of the
      // stream.
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return base::Fail(base::ErrEOF());
      if (errno == EINTR) continue;
      return base::Fail(fmt::format("read: {}", std::strerror(errno)));
    }
  }

  base::Status Write(base::ByteView data) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a vanished peer into an error here instead of a SIGPIPE. The read
      // deadline has no effect on this call.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(fmt::format("write: {}", std::strerror(errno)));
      if (n == 0) return base::Fail("write: the pipe accepted no bytes");
      data = data.subspan(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  const int fd_;
  std::atomic<bool> cancelled_{false};
  bool has_deadline_ = false;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

base::Result<std::unique_ptr<PipeClientConn>> OpenPipe(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The name must leave room for the final zero, which the cleared addr supplies. A zero inside it
  // would cut the path short.
  if (name.empty() || name.size() >= sizeof addr.sun_path || name.find('\0') != std::string::npos) {
    return base::Fail(fmt::format("connect {}: invalid socket path", name));
  }
  std::memcpy(addr.sun_path, name.data(), name.size());
  // Non-blocking so that a full backlog fails at once instead of waiting.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(fmt::format("socket: {}", std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Fail(fmt::format("connect {}: {}", name, std::strerror(e)));
  }
  // Back to blocking, because Read and Write treat EAGAIN as a failure and do not retry it.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Fail(fmt::format("fcntl: {}", std::strerror(e)));
  }
  return std::unique_ptr<PipeClientConn>(new ClientConn(fd));
}

}  // namespace platform
