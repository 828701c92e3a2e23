#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/gotext.h"
#include "platform/pipe.h"

namespace platform {
namespace {

base::Error sysError(int err) { return base::Error::New(std::strerror(err)); }

class SocketConn final : public PipeConn {
 public:
  SocketConn(int fd, std::string user) : fd_(fd), user_(std::move(user)) {}
  ~SocketConn() override { Close(); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return base::Fail(base::ErrEOF());
      if (errno == EINTR) continue;
      return base::Fail(base::Error::Wrap("read", sysError(errno)));
    }
  }

  base::Status Write(base::ByteView data) override {
    size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n >= 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      // The socket's send time limit ran out with the buffer still full.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return base::Fail(base::Error::Wrap("write", base::ErrTimeout()));
      return base::Fail(base::Error::Wrap("write", sysError(errno)));
    }
    return {};
  }

  void Shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

  std::string PeerUser() const override { return user_; }

  void Close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;  // owned
  const std::string user_;
};

class SocketListener final : public PipeListener {
 public:
  SocketListener(int fd, std::string path, struct stat st, PipeOptions opts)
      : fd_(fd), path_(std::move(path)), st_(st), opts_(opts) {}
  ~SocketListener() override {
    Close();
    ::close(fd_);
  }

  base::Result<std::unique_ptr<PipeConn>> Accept() override {
    for (;;) {
      if (closed_.load()) return base::Fail(base::ErrClosed());
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        if (closed_.load()) {
          ::close(c);
          return base::Fail(base::ErrClosed());
        }
        const auto ms = opts_.writeLimit.count();
        struct timeval tv {
          .tv_sec = static_cast<time_t>(ms / 1000), .tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000)
        };
        ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // The kernel's record of who connected, not anything the client says.
        struct ucred cred {};
        socklen_t len = sizeof cred;
        std::string user;
        if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) user = std::to_string(cred.uid);
        return std::unique_ptr<PipeConn>(new SocketConn(c, std::move(user)));
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (closed_.load()) return base::Fail(base::ErrClosed());
      return base::Fail(base::Error::Wrap("accept", sysError(errno)));
    }
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (closed_.exchange(true)) return;
    // Wakes a thread waiting in accept.
    ::shutdown(fd_, SHUT_RDWR);
    struct stat now {};
    if (::lstat(path_.c_str(), &now) == 0 && now.st_ino == st_.st_ino && now.st_dev == st_.st_dev) {
      ::unlink(path_.c_str());
    }
  }

 private:
  const int fd_;  // owned; closed on destruction only, so Accept never sees a reused number
  const std::string path_;
  const struct stat st_;  // identity of the socket file this listener made
  const PipeOptions opts_;
  std::mutex mu_;
  std::atomic<bool> closed_{false};
};

bool fillAddr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Binds fd to addr with the socket file made 0666 (every local user may
// read and write, as the pipe's access rule lets every signed-in user do).
// The mode comes from the umask at bind, set here for this one call: a
// chmod through the name afterwards would follow a link that someone with
// write access to the folder swapped in, and change that file's mode.
// The umask is the process's; nothing else in the service creates files
// while its pipe starts listening.
int bindOpenToAll(int fd, const sockaddr_un& addr) {
  const mode_t old = ::umask(0111);
  const int r = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::umask(old);
  errno = err;
  return r;
}

// True when a server answers on path.
bool liveServer(const sockaddr_un& addr) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool live = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(probe);
  return live;
}

}  // namespace

base::Result<std::unique_ptr<PipeListener>> ListenPipe(const std::string& path, PipeOptions opts) {
  sockaddr_un addr;
  if (!fillAddr(path, addr)) return base::Fail(fmt::format("pipe path {} is empty or too long", base::Quote(path)));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::Wrap("socket", sysError(errno)));
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<PipeListener>> {
    ::close(fd);
    return base::Fail(std::move(e));
  };

  if (bindOpenToAll(fd, addr) != 0) {
    if (errno != EADDRINUSE) return fail(base::Error::Wrap("bind " + path, sysError(errno)));
    // The name exists. A socket that nobody answers on is what a dead
    // process leaves behind; anything else is not ours to remove.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      return fail(base::Error::New(fmt::format("{} exists and is not a socket", path)));
    }
    if (liveServer(addr)) return fail(base::Error::New(fmt::format("{} is in use by a running server", path)));
    ::unlink(path.c_str());
    if (bindOpenToAll(fd, addr) != 0) {
      return fail(base::Error::Wrap("bind " + path, sysError(errno)));
    }
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || ::listen(fd, 64) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return fail(base::Error::Wrap("listen " + path, sysError(err)));
  }
  return std::unique_ptr<PipeListener>(new SocketListener(fd, path, st, opts));
}

std::string DefaultPipePath() {
  const char* env = std::getenv("VANTEL_PIPE");
  if (env != nullptr && env[0] != '\0') return env;
  return "/run/vantelsvc.sock";
}

}  // namespace platform
