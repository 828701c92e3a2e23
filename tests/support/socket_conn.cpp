/*
 * Moves bytes over a non-blocking socket, with deadlines and a close that another thread can call.
 * Read and Write try the socket first, wait in waitFor only when it is not ready, and then try
 * again. Read returns whatever has arrived, while Write returns once all bytes are sent or on an
 * error. A descriptor in blocking mode would bypass the deadlines, because the wait would then
 * happen inside recv or send.
 */
#include "tests/support/socket_conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

SocketConn::~SocketConn() { ::close(fd_); }

std::pair<std::unique_ptr<SocketConn>, std::unique_ptr<SocketConn>> SocketConn::Pair() {
  int fds[2] = {-1, -1};
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds);
  return {std::make_unique<SocketConn>(fds[0]), std::make_unique<SocketConn>(fds[1])};
}

void SocketConn::Close() {
  // Shutdown wakes a poll in progress but keeps the descriptor number taken until the destructor,
  // so a blocked thread cannot end up on a reused one.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

base::Status SocketConn::waitFor(short events, int64_t deadline) {
  for (;;) {
    if (closed_) return base::Fail(base::ErrClosed());
    int timeout = -1;
    if (deadline != 0) {
      const int64_t left = deadline - glint1::Clock::now().time_since_epoch().count();
      if (left <= 0) return base::Fail(base::ErrTimeout());
      // Rounded up: with 0.3 ms left this polls for 1 ms, where 0 would spin until the deadline.
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(glint1::Clock::duration(left)).count());
    }
    pollfd p{fd_, events, 0};
    const int r = ::poll(&p, 1, timeout);
    // Shutdown also makes poll report the socket ready, so closed_ is checked before r.
    if (closed_) return base::Fail(base::ErrClosed());
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return base::Fail(std::strerror(errno));
  }
}

base::Result<size_t> SocketConn::Read(std::span<uint8_t> buf) {
  for (;;) {
    if (closed_) return base::Fail(base::ErrClosed());
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return base::Fail(closed_ ? base::ErrClosed() : base::ErrEOF());
    if (errno != EAGAIN && errno != EINTR) return base::Fail(std::strerror(errno));
    if (auto st = waitFor(POLLIN, readDeadline_); !st) return base::Fail(st.error());
  }
}

base::Status SocketConn::Write(base::ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    if (closed_) return base::Fail(base::ErrClosed());
    const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return base::Fail(std::strerror(errno));
    if (auto st = waitFor(POLLOUT, writeDeadline_); !st) return st;
  }
  return {};
}

size_t SocketConn::Waiting() {
  int n = 0;
  return ::ioctl(fd_, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace testsupport
