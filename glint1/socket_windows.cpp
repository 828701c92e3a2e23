// The socket calls under the TLS connection on Windows: Winsock dialling,
// WSAPoll waits, non-blocking transfers; and a trust store that also holds
// the system's ROOT certificates, which OpenSSL does not read from the
// Windows certificate store by itself. The TLS state machine is shared
// (tls_conn.cpp).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <wincrypt.h>

#include "glint1/socket.h"
#include "glint1/tls_conn.h"
#include "glint1/tls_roots_windows.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace glint1 {
namespace {

using base::Error;
using base::Fail;

int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

// Winsock's own wording of an error code, in US English where the system
// has it, else in its own language, as UTF-8.
std::string wsaText(int err) {
  std::wstring text;
  for (const DWORD language : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(err), language, reinterpret_cast<wchar_t*>(&buf), 0,
                                   nullptr);
    text.assign(buf != nullptr ? std::wstring_view(buf, n) : std::wstring_view());
    if (buf != nullptr) LocalFree(buf);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    if (!text.empty()) break;
  }
  if (text.empty()) return fmt::format("Winsock error {}", err);
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

Error errnoError(std::string_view what, int err) { return Error::New(fmt::format("{}: {}", what, wsaText(err))); }

SOCKET winSock(int fd) { return static_cast<SOCKET>(static_cast<unsigned int>(fd)); }

void closeSocket(int fd) { ::closesocket(winSock(fd)); }

void setNonBlocking(int fd) {
  u_long on = 1;
  ::ioctlsocket(winSock(fd), FIONBIO, &on);
}

void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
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
    WSAPOLLFD p{winSock(fd), events, 0};
    const int r = ::WSAPoll(&p, 1, timeoutMs);
    if (r > 0) return {};
    if (r < 0) return Fail(errnoError("poll", WSAGetLastError()));
  }
}

}  // namespace

bool sock::IsAddressLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

base::Result<std::string> PeerAddress(int fd) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getpeername(winSock(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Fail(errnoError("getpeername", WSAGetLastError()));
  }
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

  startWinsock();
  auto resolved = sock::Resolve(host, port, Clock::time_point(Clock::duration(deadline)), opts.stop);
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
    if (connecting >= 0) ::shutdown(winSock(connecting), SD_BOTH);
  });
  const auto release = [&](int fd) {
    std::lock_guard lock(fdMu);
    connecting = -1;
    closeSocket(fd);
  };

  Error last = Error::New("no addresses");
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Not inheritable: started programs must not hold the tunnel's socket.
    const SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      last = errnoError("socket", WSAGetLastError());
      continue;
    }
    const int fd = static_cast<int>(s);
    {
      std::lock_guard lock(fdMu);
      if (stopped) {
        closeSocket(fd);
        return Fail("connect: cancelled");
      }
      connecting = fd;
    }
    setNonBlocking(fd);
    int rc = ::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
    int connectErr = rc != 0 ? WSAGetLastError() : 0;
    if (rc != 0 && connectErr == WSAEWOULDBLOCK) {
      auto waited = pollUntil(fd, POLLOUT, deadline);
      if (!waited) {
        release(fd);
        last = waited.error();
        if (last.Is(base::ErrTimeout())) break;  // the one time limit covers every address
        continue;
      }
      int soerr = 0;
      int len = sizeof soerr;
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len);
      rc = soerr == 0 ? 0 : -1;
      connectErr = soerr;
    }
    if (opts.stop.stop_requested()) {
      release(fd);
      return Fail("connect: cancelled");
    }
    if (rc != 0) {
      last = errnoError("connect", connectErr);
      release(fd);
      continue;
    }
    {
      std::lock_guard lock(fdMu);
      connecting = -1;
    }
    const BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    if (opts.keepAlive.count() > 0) {
      // Idle time and probe interval both, as on POSIX.
      const ULONG ms = static_cast<ULONG>(opts.keepAlive.count() * 1000);
      tcp_keepalive ka{1, ms, ms};
      DWORD returned = 0;
      WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr);
    }
    if (opts.userTimeout.count() > 0) {
      // TCP_MAXRT: how long a retransmission may go unanswered, in whole
      // seconds (the option's number, which MinGW's headers lack).
      constexpr int kTcpMaxRt = 5;
      const DWORD secs = static_cast<DWORD>((opts.userTimeout.count() + 999) / 1000);
      setsockopt(s, IPPROTO_TCP, kTcpMaxRt, reinterpret_cast<const char*>(&secs), sizeof secs);
    }
    return fd;
  }
  return Fail(last);
}

namespace sock {

void AddSystemRoots(SSL_CTX* ctx) { LoadSystemRoots(SSL_CTX_get_cert_store(ctx)); }

void SetNonBlocking(int fd) { setNonBlocking(fd); }

// Windows sizes a socket's send backlog to the path on its own.
void LimitUnsent(int, size_t) {}

size_t Waiting(int fd) {
  u_long n = 0;
  return ::ioctlsocket(winSock(fd), FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
}

bool ReportWaiting(int) { return false; }

IoResult Recv(int fd, uint8_t* buf, size_t len) {
  const int n = ::recv(winSock(fd), reinterpret_cast<char*>(buf), static_cast<int>(std::min<size_t>(len, 1 << 30)), 0);
  if (n > 0) return {static_cast<size_t>(n), IoResult::kDone, 0};
  if (n == 0) return {0, IoResult::kEof, 0};
  const int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return {0, IoResult::kWouldBlock, 0};
  return {0, IoResult::kError, err};
}

IoResult Send(int fd, const uint8_t* buf, size_t len) {
  const int n = ::send(winSock(fd), reinterpret_cast<const char*>(buf), static_cast<int>(std::min<size_t>(len, 1 << 30)), 0);
  if (n >= 0) return {static_cast<size_t>(n), IoResult::kDone, 0};
  const int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return {0, IoResult::kWouldBlock, 0};
  return {0, IoResult::kError, err};
}

base::Status Wait(int fd, bool readable, int64_t deadline, const std::atomic<bool>& closed) {
  // A shutdown from another thread does not reliably end a WSAPoll that is
  // already waiting, so the wait is taken in short slices and Close is
  // noticed between them.
  const int64_t slice = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(100)).count();
  for (;;) {
    if (closed.load()) return Fail(base::ErrClosed());
    const int64_t until = deadline != 0 ? std::min(deadline, nowTicks() + slice) : nowTicks() + slice;
    auto st = pollUntil(fd, readable ? POLLIN : POLLOUT, until);
    if (closed.load()) return Fail(base::ErrClosed());
    if (st || !st.error().Is(base::ErrTimeout())) return st;
    if (deadline != 0 && nowTicks() >= deadline) return st;
  }
}

void Shutdown(int fd) { ::shutdown(winSock(fd), SD_BOTH); }
void Close(int fd) { closeSocket(fd); }
base::Error ErrorText(std::string_view what, int err) { return errnoError(what, err); }
int ResetCode() { return WSAECONNRESET; }

}  // namespace sock

int LoadSystemRoots(X509_STORE* store) {
  HCERTSTORE sys = CertOpenSystemStoreW(0, L"ROOT");
  if (sys == nullptr) return 0;
  int added = 0;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(sys, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(sys, c)) {
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (x == nullptr) continue;
    // A certificate already in the store is no error.
    if (X509_STORE_add_cert(store, x) == 1) ++added;
    X509_free(x);
  }
  ERR_clear_error();
  CertCloseStore(sys, 0);
  return added;
}

}  // namespace glint1
