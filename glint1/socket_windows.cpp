// The socket calls under the TLS connection on Windows: Winsock dialling,
// WSAPoll waits, non-blocking transfers; and the server's certificate
// checked by the system's chain engine, which fetches roots and
// intermediates it trusts but does not hold yet, as every Windows program
// relies on (a fresh system holds few roots). OpenSSL runs the TLS itself;
// the TLS state machine is shared (tls_conn.cpp).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <wincrypt.h>

#include "glint1/socket.h"
#include "glint1/tls_conn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

namespace {

// What a refusal of the system's SSL policy means, in OpenSSL's terms (the
// text the handshake's error then carries).
int OpenSslReason(DWORD policyError) {
  switch (policyError) {
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING):
      return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return X509_V_ERR_CERT_HAS_EXPIRED;
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return X509_V_ERR_HOSTNAME_MISMATCH;
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return X509_V_ERR_INVALID_PURPOSE;
    case static_cast<DWORD>(CRYPT_E_REVOKED):
      return X509_V_ERR_CERT_REVOKED;
    case static_cast<DWORD>(TRUST_E_CERT_SIGNATURE):
      return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    default:
      return X509_V_ERR_CERT_UNTRUSTED;
  }
}

// What the chain engine's error bits say, in OpenSSL's terms; X509_V_OK
// when none of those that make a chain unusable is set.
int OpenSslReasonOfChain(DWORD errorStatus) {
  if (errorStatus & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_CYCLIC)) {
    return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
  }
  if (errorStatus & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return X509_V_ERR_CERT_SIGNATURE_FAILURE;
  if (errorStatus & CERT_TRUST_IS_NOT_TIME_VALID) return X509_V_ERR_CERT_HAS_EXPIRED;
  if (errorStatus & CERT_TRUST_IS_REVOKED) return X509_V_ERR_CERT_REVOKED;
  if (errorStatus & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return X509_V_ERR_INVALID_PURPOSE;
  return X509_V_OK;
}

struct CertFree {
  void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};
struct StoreClose {
  void operator()(HCERTSTORE s) const { CertCloseStore(s, 0); }
};
struct EngineFree {
  void operator()(HCERTCHAINENGINE e) const { CertFreeCertificateChainEngine(e); }
};
struct ChainFree {
  void operator()(PCCERT_CHAIN_CONTEXT c) const { CertFreeCertificateChain(c); }
};

std::vector<unsigned char> Der(X509* x) {
  const int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  std::vector<unsigned char> der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  return der;
}

// Replaces OpenSSL's own chain check: the server's certificate and the
// others it sent go to CertGetCertificateChain (for server authentication),
// and the chain must pass CertVerifyCertificateChainPolicy's SSL policy for
// the server's name. The name (or address) is also checked by OpenSSL's
// rules, as on every other platform; addresses only by those.
int VerifyWithChainEngine(X509_STORE_CTX* sctx, void*) {
  const auto refuse = [&](int reason) {
    X509_STORE_CTX_set_error(sctx, reason);
    return 0;
  };
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  if (leaf == nullptr) return refuse(X509_V_ERR_UNSPECIFIED);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return refuse(X509_V_ERR_UNSPECIFIED);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  const char* hostName = X509_VERIFY_PARAM_get0_host(param, 0);
  const std::string host = hostName != nullptr ? hostName : "";
  char* ipText = X509_VERIFY_PARAM_get1_ip_asc(param);
  const std::string ip = ipText != nullptr ? ipText : "";
  OPENSSL_free(ipText);
  if (host.empty() && ip.empty()) return refuse(X509_V_ERR_HOSTNAME_MISMATCH);

  const std::vector<unsigned char> leafDer = Der(leaf);
  std::unique_ptr<const CERT_CONTEXT, CertFree> cert(
      CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, leafDer.data(),
                                   static_cast<DWORD>(leafDer.size())));
  if (!cert) return refuse(X509_V_ERR_UNSPECIFIED);
  std::unique_ptr<void, StoreClose> sent(
      CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!sent) return refuse(X509_V_ERR_OUT_OF_MEM);
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(sctx); chain != nullptr) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      const std::vector<unsigned char> der = Der(sk_X509_value(chain, i));
      if (!der.empty()) {
        CertAddEncodedCertificateToStore(sent.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                         static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr);
      }
    }
  }

  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {serverAuth};
  CERT_CHAIN_PARA chainPara{};
  chainPara.cbSize = sizeof chainPara;
  chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
  chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  // An engine of its own for each check (a connect is rare): it reads the
  // stores as they are now, so a root the system has come to hold since the
  // service started counts at once, whatever the shared engine has cached.
  // Its configuration is the system's default one; without it, the
  // default engine.
  CERT_CHAIN_ENGINE_CONFIG engineConfig{};
  engineConfig.cbSize = sizeof engineConfig;
  HCERTCHAINENGINE rawEngine = nullptr;
  if (!CertCreateCertificateChainEngine(&engineConfig, &rawEngine)) rawEngine = nullptr;
  std::unique_ptr<void, EngineFree> engine(rawEngine);
  PCCERT_CHAIN_CONTEXT rawChain = nullptr;
  if (!CertGetCertificateChain(rawEngine, cert.get(), nullptr, sent.get(), &chainPara, 0, nullptr, &rawChain)) {
    return refuse(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  }
  std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> built(rawChain);
  // The chain's own verdict first: not every system's SSL policy refuses a
  // chain that ends short of a trusted root.
  if (const int reason = OpenSslReasonOfChain(built->TrustStatus.dwErrorStatus); reason != X509_V_OK) {
    return refuse(reason);
  }

  // An address is left to OpenSSL's check below: the system's policy
  // matches names only.
  std::wstring wideHost;
  if (!host.empty()) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, host.data(), static_cast<int>(host.size()), nullptr, 0);
    wideHost.assign(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, host.data(), static_cast<int>(host.size()), wideHost.data(), n);
  }
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA sslPara{};
  sslPara.cbSize = sizeof sslPara;
  sslPara.dwAuthType = AUTHTYPE_SERVER;
  sslPara.pwszServerName = wideHost.empty() ? nullptr : wideHost.data();
  CERT_CHAIN_POLICY_PARA policyPara{};
  policyPara.cbSize = sizeof policyPara;
  policyPara.pvExtraPolicyPara = &sslPara;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, built.get(), &policyPara, &status)) {
    return refuse(X509_V_ERR_UNSPECIFIED);
  }
  if (status.dwError != 0) return refuse(OpenSslReason(status.dwError));

  const bool nameMatches =
      !host.empty() ? X509_check_host(leaf, host.data(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1
                    : X509_check_ip_asc(leaf, ip.c_str(), 0) == 1;
  if (!nameMatches) return refuse(!host.empty() ? X509_V_ERR_HOSTNAME_MISMATCH : X509_V_ERR_IP_ADDRESS_MISMATCH);
  X509_STORE_CTX_set_error(sctx, X509_V_OK);
  return 1;
}

}  // namespace

namespace sock {

void UseSystemTrust(SSL_CTX* ctx) { SSL_CTX_set_cert_verify_callback(ctx, &VerifyWithChainEngine, nullptr); }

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

}  // namespace glint1
