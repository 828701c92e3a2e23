// The socket calls under the TLS connection on POSIX: dialling, waiting,
// non-blocking transfers, shutdown; the TLS state machine is shared
// (tls_conn.cpp).
#include "glint1/socket.h"
#include "glint1/tls_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <openssl/ssl.h>

namespace glint1 {
namespace {

using base::Error;
using base::Fail;

// Deadlines are compared as raw Clock ticks, so a deadline passed in must come from the same
// clock.
int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

// Takes the code as an argument, so errno is read before formatting can change it.
Error errnoError(std::string_view what, int err) { return Error::New(fmt::format("{}: {}", what, std::strerror(err))); }

void setNonBlocking(int fd) {
  // The existing flags are read first, so that adding O_NONBLOCK keeps the others.
  const int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Waits for fd to be ready before deadline (ticks; 0 = none).
base::Status pollUntil(int fd, short events, int64_t deadline) {
  // Each round works out the remaining time anew, so signals cannot stretch the deadline. A poll
  // that times out also loops, and the next round reports ErrTimeout.
  for (;;) {
    int timeoutMs = -1;
    if (deadline != 0) {
      const int64_t left = deadline - nowTicks();
      if (left <= 0) return Fail(base::ErrTimeout());
      // Rounded up: 0.4 ms left becomes 1 ms, where rounding down to 0 would spin until the
      // deadline.
      timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(Clock::duration(left)).count());
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    // Errors and hang-ups count as ready too; the caller learns of them from its next call on the
    // socket.
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return Fail(errnoError("poll", errno));
  }
}

}  // namespace

bool sock::IsAddressLiteral(const std::string& host) {
  // inet_pton takes bare addresses: "::1" passes, "[::1]" and host names do not.
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

base::Result<std::string> PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Fail(errnoError("getpeername", errno));
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  } else {
    return Fail("getpeername: not an internet address");
  }
  return std::string(buf);
}

// Tries the resolved addresses in order and returns the first socket that connects, non-blocking
// and owned by the caller. If none does, the last error is returned.
base::Result<int> DialTcp(std::string_view endpoint, const TcpDialOptions& opts) {
  auto hp = SplitHostPort(endpoint);
  if (!hp) return Fail(hp.error());
  const auto& [host, port] = *hp;
  // Fixed before the lookup: with a 10 s timeout, a lookup of 3 s leaves 7 s for all the addresses
  // together.
  const int64_t deadline = (Clock::now() + opts.timeout).time_since_epoch().count();

  auto resolved = sock::Resolve(host, port, Clock::time_point(Clock::duration(deadline)), opts.stop);
  if (!resolved) return Fail(resolved.error());
  // Borrowed from resolved, which must outlive the loop.
  addrinfo* list = resolved->get();

  // A stop request shuts the socket being connected down, which wakes the
  // wait below; the descriptor is closed only here, under the same lock.
  std::mutex fdMu;
  int connecting = -1;  // guarded by fdMu
  bool stopped = false;  // guarded by fdMu
  // Runs at once if stop was already requested. Declared after the variables it captures, so it is
  // unregistered before they are destroyed.
  std::stop_callback onStop(opts.stop, [&] {
    std::lock_guard lock(fdMu);
    stopped = true;
    if (connecting >= 0) ::shutdown(connecting, SHUT_RDWR);
  });
  const auto release = [&](int fd) {
    std::lock_guard lock(fdMu);
    // Cleared under the same lock as the close, so the callback cannot shut down a number the
    // system has since given to another descriptor.
    connecting = -1;
    ::close(fd);
  };

  Error last = Error::New("no addresses");
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = errnoError("socket", errno);
      continue;
    }
    {
      std::lock_guard lock(fdMu);
      // A stop that came while no socket was registered had nothing to shut down, so the flag is
      // checked before this one is published.
      if (stopped) {
        ::close(fd);
        return Fail("connect: cancelled");
      }
      connecting = fd;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      auto waited = pollUntil(fd, POLLOUT, deadline);
      if (!waited) {
        release(fd);
        last = waited.error();
        if (last.Is(base::ErrTimeout())) break;  // the one time limit covers every address
        continue;
      }
      // Writable means only that the attempt has ended; SO_ERROR tells how. Its value goes into
      // errno so that immediate and delayed failures share the check below.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    // Tested before rc, because a shutdown by the callback could otherwise be reported as an
    // ordinary connect error.
    if (opts.stop.stop_requested()) {
      release(fd);
      return Fail("connect: cancelled");
    }
    if (rc != 0) {
      // Built before release, as close may overwrite errno.
      last = errnoError("connect", errno);
      release(fd);
      continue;
    }
    {
      std::lock_guard lock(fdMu);
      connecting = -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (opts.keepAlive.count() > 0) {
      // One value serves twice: 30 means a first probe after 30 idle seconds, then one every 30.
      const int secs = static_cast<int>(opts.keepAlive.count());
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    if (opts.userTimeout.count() > 0) {
      // In milliseconds: how long sent data may stay unacknowledged before the system drops the
      // connection.
      const unsigned ms = static_cast<unsigned>(opts.userTimeout.count());
      setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
    }
    return fd;
  }
  return Fail(last);
}

namespace sock {

// This sets only where CA certificates are found; whether a peer is verified depends on the
// context's verify mode.
void UseSystemTrust(SSL_CTX* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

void SetNonBlocking(int fd) { setNonBlocking(fd); }

void LimitUnsent(int fd, size_t bytes) {
  const int v = static_cast<int>(bytes);
  // Above this limit poll does not report the socket writable, so Wait holds the sender back.
  // Bytes sent but not yet acknowledged do not count.
  setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, sizeof v);
}

size_t Waiting(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

bool ReportWaiting(int fd) {
  const int one = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_INQ, &one, sizeof one) == 0;
}

IoResult Recv(int fd, uint8_t* buf, size_t len) {
  iovec iov{buf, len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  for (;;) {
    // Rebuilt for each try, since recvmsg writes back into it.
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n > 0) {
      IoResult r{static_cast<size_t>(n), IoResult::kDone, 0};
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int left = 0;
          std::memcpy(&left, CMSG_DATA(c), sizeof left);
          // Clamped at 0, because -1 means that nothing was reported.
          r.left = left > 0 ? left : 0;
        }
      }
      return r;
    }
    // len must not be 0, or the empty read would pass for the end of the stream.
    if (n == 0) return {0, IoResult::kEof, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, IoResult::kWouldBlock, 0};
    return {0, IoResult::kError, errno};
  }
}

IoResult Send(int fd, const uint8_t* buf, size_t len) {
  for (;;) {
    // No SIGPIPE for a peer that has gone: the error is reported instead.
    const ssize_t n = ::send(fd, buf, len, MSG_NOSIGNAL);
    // May be less than len; the rest is left to the caller.
    if (n >= 0) return {static_cast<size_t>(n), IoResult::kDone, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, IoResult::kWouldBlock, 0};
    return {0, IoResult::kError, errno};
  }
}

base::Status Wait(int fd, bool readable, int64_t deadline, const std::atomic<bool>& closed) {
  // Close() shuts the socket down, which ends a poll() that is waiting.
  if (closed.load()) return Fail(base::ErrClosed());
  auto st = pollUntil(fd, readable ? POLLIN : POLLOUT, deadline);
  // The shutdown makes poll report ready, so closed must be set before it for this check to see
  // the reason.
  if (closed.load()) return Fail(base::ErrClosed());
  return st;
}

void Shutdown(int fd) { ::shutdown(fd, SHUT_RDWR); }
// No thread may still be using fd: its number can be reused at once.
void Close(int fd) { ::close(fd); }
base::Error ErrorText(std::string_view what, int err) { return errnoError(what, err); }
int ResetCode() { return EPIPE; }

}  // namespace sock
}  // namespace glint1
