#include "glint1/tls_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <condition_variable>
#include <thread>
#include <cstring>

#include <fmt/format.h>

namespace glint1 {
namespace {

using base::Error;
using base::Fail;

int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

// The most useful text of OpenSSL's error queue for this thread, which it empties.
std::string sslErrors() {
  std::string text;
  unsigned long code;
  char buf[256];
  while ((code = ERR_get_error()) != 0) {
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

Error errnoError(std::string_view what, int err) { return Error::New(fmt::format("{}: {}", what, std::strerror(err))); }

void setNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Waits for fd to be ready before deadline (ticks; 0 = none).
base::Status pollUntil(int fd, short events, int64_t deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline != 0) {
      const int64_t left = deadline - nowTicks();
      if (left <= 0) return Fail(base::ErrTimeout());
      timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(Clock::duration(left)).count());
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return Fail(errnoError("poll", errno));
  }
}

using AddrList = std::shared_ptr<addrinfo>;

// The system resolver, bounded by the dial's time limit: the lookup runs on a
// thread of its own, which is left to finish alone when time runs out.
base::Result<AddrList> resolveWithin(const std::string& host, const std::string& port, Clock::time_point deadline,
                                     std::stop_token stop) {
  struct Lookup {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    int rc = 0;
    addrinfo* list = nullptr;
    ~Lookup() {
      if (list != nullptr) freeaddrinfo(list);
    }
  };
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_ADDRCONFIG;
      addrinfo* list = nullptr;
      const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
      std::lock_guard lock(lookup->mu);
      lookup->rc = rc;
      lookup->list = list;
      lookup->done = true;
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(fmt::format("lookup {}: {}", host, e.what()));
  }
  std::unique_lock lock(lookup->mu);
  if (!lookup->cv.wait_until(lock, stop, deadline, [&] { return lookup->done; })) {
    if (stop.stop_requested()) return Fail(fmt::format("lookup {}: cancelled", host));
    return Fail(base::Error::Wrap(fmt::format("lookup {}", host), base::ErrTimeout()));
  }
  if (lookup->rc != 0) return Fail(fmt::format("lookup {}: {}", host, gai_strerror(lookup->rc)));
  // The list lives as long as the lookup record that owns it.
  return AddrList(lookup, lookup->list);
}

bool isAddressLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view ep) {
  const auto missingPort = [&] { return Fail(fmt::format("address {}: missing port in address", ep)); };
  if (!ep.empty() && ep.front() == '[') {
    const size_t close = ep.find(']');
    if (close == std::string_view::npos) return Fail(fmt::format("address {}: missing ']' in address", ep));
    if (close + 1 >= ep.size() || ep[close + 1] != ':') return missingPort();
    return std::pair{std::string(ep.substr(1, close - 1)), std::string(ep.substr(close + 2))};
  }
  const size_t colon = ep.rfind(':');
  if (colon == std::string_view::npos) return missingPort();
  if (ep.find(':') != colon) return Fail(fmt::format("address {}: too many colons in address", ep));
  return std::pair{std::string(ep.substr(0, colon)), std::string(ep.substr(colon + 1))};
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

base::Result<int> DialTcp(std::string_view endpoint, const TcpDialOptions& opts) {
  auto hp = SplitHostPort(endpoint);
  if (!hp) return Fail(hp.error());
  const auto& [host, port] = *hp;
  const int64_t deadline = (Clock::now() + opts.timeout).time_since_epoch().count();

  auto resolved = resolveWithin(host, port, Clock::time_point(Clock::duration(deadline)), opts.stop);
  if (!resolved) return Fail(resolved.error());
  addrinfo* list = resolved->get();

  // A stop request shuts the socket being connected down, which wakes the
  // wait below; the descriptor is closed only here, under the same lock.
  std::mutex fdMu;
  int connecting = -1;  // guarded by fdMu
  bool stopped = false;  // guarded by fdMu
  std::stop_callback onStop(opts.stop, [&] {
    std::lock_guard lock(fdMu);
    stopped = true;
    if (connecting >= 0) ::shutdown(connecting, SHUT_RDWR);
  });
  const auto release = [&](int fd) {
    std::lock_guard lock(fdMu);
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
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (opts.stop.stop_requested()) {
      release(fd);
      return Fail("connect: cancelled");
    }
    if (rc != 0) {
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
      const int secs = static_cast<int>(opts.keepAlive.count());
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    if (opts.userTimeout.count() > 0) {
      const unsigned ms = static_cast<unsigned>(opts.userTimeout.count());
      setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
    }
    return fd;
  }
  return Fail(last);
}

SSL_CTX* ClientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(c);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(c, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_read_ahead(c, 1);
    // A peer that closes TCP without close_notify at a record boundary has
    // ended the stream; an end inside a record is still an error.
    SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // A renegotiation mid-session is never wanted from a tunnel server.
    SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
    return c;
  }();
  return ctx;
}

base::Result<std::unique_ptr<TlsConn>> TlsConn::Client(int fd, std::string_view serverName, Deadline deadline,
                                                       std::stop_token stop) {
  SSL* ssl = SSL_new(ClientContext());
  if (ssl == nullptr) {
    ::close(fd);
    return Fail("tls: " + sslErrors());
  }
  // The fully qualified form names the same host: neither SNI nor the
  // certificate's names carry the root's dot.
  if (serverName.size() > 1 && serverName.back() == '.') serverName.remove_suffix(1);
  const std::string name(serverName);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool ok;
  if (isAddressLiteral(name)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  } else {
    ok = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
  }
  if (!ok) {
    SSL_free(ssl);
    ::close(fd);
    return Fail(fmt::format("tls: invalid server name {}", name));
  }
  return handshake(fd, ssl, true, deadline, stop);
}

base::Result<std::unique_ptr<TlsConn>> TlsConn::Server(int fd, SSL_CTX* ctx, Deadline deadline) {
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) {
    ::close(fd);
    return Fail("tls: " + sslErrors());
  }
  return handshake(fd, ssl, false, deadline);
}

base::Result<std::unique_ptr<TlsConn>> TlsConn::handshake(int fd, SSL* ssl, bool client, Deadline deadline,
                                                          std::stop_token stop) {
  setNonBlocking(fd);
  SSL_set_fd(ssl, fd);
  std::unique_ptr<TlsConn> conn(new TlsConn(fd, ssl));
  // Close() only shuts the socket down, which wakes the wait below; the
  // descriptor lives as long as conn, which outlives this callback.
  std::stop_callback onStop(stop, [c = conn.get()] { c->Close(); });
  const int64_t dl = deadline.time_since_epoch().count();
  ERR_clear_error();
  for (;;) {
    const int r = client ? SSL_connect(ssl) : SSL_accept(ssl);
    if (stop.stop_requested()) return Fail("tls: cancelled");
    if (r == 1) return conn;
    const int err = SSL_get_error(ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      auto waited = pollUntil(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, dl);
      if (!waited) return Fail(waited.error());
      continue;
    }
    if (err == SSL_ERROR_SSL) {
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return Fail(fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify)));
      }
      return Fail("tls: " + sslErrors());
    }
    if (err == SSL_ERROR_SYSCALL && errno != 0) return Fail(errnoError("tls", errno));
    ERR_clear_error();
    return Fail(base::ErrEOF());
  }
}

TlsConn::~TlsConn() {
  SSL_free(ssl_);
  ::close(fd_);
}

void TlsConn::Close() {
  if (closed_.exchange(true)) return;
  // Shutting the socket down wakes any poll() that another thread sits in;
  // the descriptor itself is released by the destructor, so it cannot be
  // reused under a concurrent call.
  ::shutdown(fd_, SHUT_RDWR);
}

base::Status TlsConn::waitFor(bool readable, int64_t deadline) {
  if (closed_.load()) return Fail(base::ErrClosed());
  auto st = pollUntil(fd_, readable ? POLLIN : POLLOUT, deadline);
  if (closed_.load()) return Fail(base::ErrClosed());
  return st;
}

base::Result<size_t> TlsConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (closed_.load()) return Fail(base::ErrClosed());
    const int64_t deadline = readDeadline_.load();
    if (deadline != 0 && nowTicks() >= deadline) return Fail(base::ErrTimeout());
    int err;
    {
      std::lock_guard lock(mu_);
      ERR_clear_error();
      size_t got = 0;
      const int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
      if (r == 1) return got;
      err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_ZERO_RETURN) return Fail(base::ErrEOF());
      if (err == SSL_ERROR_SSL) return Fail("tls: " + sslErrors());
      if (err == SSL_ERROR_SYSCALL) {
        const int e = errno;
        ERR_clear_error();
        if (closed_.load()) return Fail(base::ErrClosed());
        // A peer that drops TCP without close_notify reads as an end inside
        // the stream, never as a clean end.
        return Fail(e != 0 ? errnoError("read", e) : base::ErrUnexpectedEOF());
      }
    }
    auto waited = waitFor(err != SSL_ERROR_WANT_WRITE, deadline);
    if (!waited) return Fail(waited.error());
  }
}

// A write given up part-way (time limit, error) may leave a TLS record half
// sent, and the stream can only go on with those same bytes: every later
// write then fails with the first one's cause, not with OpenSSL's complaint
// about a changed buffer, which would hide why the session ended.
base::Status TlsConn::Write(base::ByteView data) {
  const auto giveUp = [this](Error e) -> base::Status {
    std::lock_guard lock(mu_);
    if (!writeFailed_) writeFailed_ = e;
    return Fail(std::move(e));
  };
  {
    std::lock_guard lock(mu_);
    if (writeFailed_) return Fail(*writeFailed_);
  }
  size_t done = 0;
  while (done < data.size()) {
    if (closed_.load()) return Fail(base::ErrClosed());
    const int64_t deadline = writeDeadline_.load();
    if (deadline != 0 && nowTicks() >= deadline) return giveUp(base::ErrTimeout());
    int err;
    {
      std::lock_guard lock(mu_);
      ERR_clear_error();
      size_t wrote = 0;
      const int r = SSL_write_ex(ssl_, data.data() + done, data.size() - done, &wrote);
      if (r == 1) {
        done += wrote;
        continue;
      }
      err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_SSL) {
        writeFailed_ = Error::New("tls: " + sslErrors());
        return Fail(*writeFailed_);
      }
      if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
        const int e = errno;
        ERR_clear_error();
        if (closed_.load()) return Fail(base::ErrClosed());
        return Fail(errnoError("write", e != 0 ? e : EPIPE));
      }
    }
    auto waited = waitFor(err == SSL_ERROR_WANT_READ, deadline);
    if (!waited) return giveUp(waited.error());
  }
  return {};
}

base::Result<base::Bytes> TlsConn::ExportKeyingMaterial(std::string_view label, base::ByteView context,
                                                        size_t length) {
  std::lock_guard lock(mu_);
  // Under TLS 1.2 the exporter is only bound to this session when the
  // extended master secret was negotiated; without it, refuse.
  if (SSL_version(ssl_) < TLS1_3_VERSION && SSL_get_extms_support(ssl_) != 1) {
    return Fail("tls: exporter unavailable without extended master secret");
  }
  base::Bytes out(length);
  static const uint8_t empty = 0;
  if (SSL_export_keying_material(ssl_, out.data(), out.size(), std::string(label).c_str(), label.size(),
                                 context.empty() ? &empty : context.data(), context.size(), 1) != 1) {
    return Fail("tls: exporter failed: " + sslErrors());
  }
  return out;
}

std::string TlsConn::version() const {
  std::lock_guard lock(mu_);
  return SSL_get_version(ssl_);
}

bool TlsConn::extendedMasterSecret() const {
  std::lock_guard lock(mu_);
  return SSL_get_extms_support(ssl_) == 1;
}

}  // namespace glint1
