// The socket calls under TlsConn, one implementation per platform
// (socket_posix.cpp, socket_windows.cpp). The TLS state machine above them
// (tls_conn.cpp) is shared: OpenSSL runs over memory buffers, and only these
// calls touch the socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

typedef struct ssl_ctx_st SSL_CTX;
struct addrinfo;

namespace glint1::sock {

// The outcome of one non-blocking transfer.
struct IoResult {
  size_t n = 0;
  enum Kind { kDone, kWouldBlock, kEof, kError } kind = kDone;
  int err = 0;  // the system's code for kError
  // After a receive, the bytes still waiting in the socket, where the system
  // reports them with it (ReportWaiting); -1 where it does not.
  int64_t left = -1;
};

void SetNonBlocking(int fd);
// Caps what the socket holds unsent (where the system allows it), so that a
// busy tunnel queues its packets before the socket, not in it: otherwise
// every packet, a ping as much as bulk data, waits behind megabytes.
void LimitUnsent(int fd, size_t bytes);
// The bytes received and not yet read (0 where the system cannot tell).
size_t Waiting(int fd);
// Asks the system to report, with each receive, the bytes still waiting
// after it (IoResult::left), so that a busy reader need not ask with a call
// of its own. False where the system cannot.
bool ReportWaiting(int fd);
// At most len bytes from / to the socket, without waiting.
IoResult Recv(int fd, uint8_t* buf, size_t len);
IoResult Send(int fd, const uint8_t* buf, size_t len);
// Waits until the socket is readable (or writable). Fails with
// base::ErrTimeout() once deadline (clock ticks; 0 = none) has passed and
// with base::ErrClosed() as soon as closed is set (Shutdown wakes the wait).
base::Status Wait(int fd, bool readable, int64_t deadline, const std::atomic<bool>& closed);
// Ends both directions; the descriptor stays valid until Close.
void Shutdown(int fd);
void Close(int fd);
// "what: <the system's text for err>".
base::Error ErrorText(std::string_view what, int err);
// The code reported for a send that failed without one.
int ResetCode();

bool IsAddressLiteral(const std::string& host);
// The system resolver's list for host and port, bounded by deadline and
// cancelled by stop: the lookup runs on a thread of its own, left to finish
// alone when time runs out. On Windows, Winsock must have been started.
using AddrList = std::shared_ptr<addrinfo>;
base::Result<AddrList> Resolve(const std::string& host, const std::string& port,
                               std::chrono::steady_clock::time_point deadline, std::stop_token stop);
// Makes ctx check a server's certificate against the platform's trust:
// OpenSSL's default paths on POSIX (SSL_CERT_FILE and SSL_CERT_DIR apply);
// on Windows the system's own chain engine and its SSL policy.
void UseSystemTrust(SSL_CTX* ctx);

}  // namespace glint1::sock
