// A TLS connection over a TCP socket (OpenSSL 3), as the client dials it and
// as the reference server accepts it.
//
// Reads and writes may run on two threads at once. OpenSSL works on memory
// buffers under a short lock (sealing, opening); the socket's sends, receives
// and waits happen outside it, so neither direction waits for the other. Close()
// may be called from any thread and wakes a blocked Read or Write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "glint1/conn.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace glint1 {

struct TcpDialOptions {
  std::chrono::milliseconds timeout{10'000};
  std::chrono::seconds keepAlive{15};  // 0 leaves keep-alive off
  // How long sent data may stay unacknowledged before the connection is
  // dropped (TCP_USER_TIMEOUT); 0 leaves the system's default.
  std::chrono::milliseconds userTimeout{0};
  // A stop request ends the lookup or the connect at once.
  std::stop_token stop;
};

// Connects to "host:port" (a name is resolved by the system resolver; every
// address is tried in turn within the one time limit). Returns the socket.
base::Result<int> DialTcp(std::string_view endpoint, const TcpDialOptions& opts = {});

// The address a connected socket talks to, as text ("192.0.2.7", "2001:db8::1").
base::Result<std::string> PeerAddress(int fd);

// Splits "host:port" the way the dialer does: "[v6]:port" or "host:port".
// Fails when there is no port part.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view endpoint);

class TlsConn final : public Conn {
 public:
  // Runs the client handshake on a connected socket (which it takes over)
  // before the deadline: TLS 1.2 or newer, SNI and certificate check against
  // the system trust store for serverName (a name, or an address literal
  // checked as an address and sent without SNI); no ALPN, no client
  // certificate; no renegotiation. One trailing dot of a name is dropped
  // ("vpn.example.com." is the same host). A stop request ends the
  // handshake at once.
  static base::Result<std::unique_ptr<TlsConn>> Client(int fd, std::string_view serverName, Deadline deadline,
                                                       std::stop_token stop = {});
  // Runs the server handshake on an accepted socket (which it takes over).
  static base::Result<std::unique_ptr<TlsConn>> Server(int fd, SSL_CTX* ctx, Deadline deadline);
  ~TlsConn() override;

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Status Write(base::ByteView data) override;
  base::Result<base::Bytes> ExportKeyingMaterial(std::string_view label, base::ByteView context,
                                                 size_t length) override;

  void SetReadDeadline(Deadline d) override { readDeadline_.store(d.time_since_epoch().count()); }
  void SetWriteDeadline(Deadline d) override { writeDeadline_.store(d.time_since_epoch().count()); }
  // Pending and later calls fail with base::ErrClosed().
  void Close() override;
  // What the socket holds unread.
  size_t Waiting() override;
  size_t WaitingAtLastRead() override;

  // "TLSv1.3", "TLSv1.2".
  std::string version() const;
  bool extendedMasterSecret() const;
  int fd() const { return fd_; }

 private:
  TlsConn(int fd, SSL* ssl);
  static base::Result<std::unique_ptr<TlsConn>> handshake(int fd, SSL* ssl, Deadline deadline,
                                                          std::stop_token stop = {});
  // Moves what OpenSSL has written into wbio_ onto outq_. Needs mu_.
  void takeOutputLocked();
  // Sends everything queued, oldest first; errors read "what: cause".
  base::Status sendQueued(int64_t deadline, std::string_view what);
  base::Status sendQueuedLocked(int64_t deadline, std::string_view what);  // needs sendMu_
  // Waits for the socket's next bytes and hands them to OpenSSL.
  base::Status receiveMore(int64_t deadline, std::string_view what);
  // Records the first cause of a write given up part-way and returns it.
  base::Status fail(base::Error e);

  const int fd_;
  // Guards the TLS state only; never held across a socket call.
  mutable std::mutex mu_;
  SSL* ssl_;                         // guarded by mu_
  BIO* rbio_ = nullptr;              // guarded by mu_ (owned by ssl_)
  BIO* wbio_ = nullptr;              // guarded by mu_ (owned by ssl_)
  std::vector<uint8_t> outq_;        // sealed bytes not yet handed to a sender; guarded by mu_
  bool sawEof_ = false;              // the socket has ended; guarded by mu_
  // The cause of the first write given up part-way; every later write fails
  // with it. guarded by mu_
  std::optional<base::Error> writeFailed_;
  // One sender at a time, held across its socket sends (keeps record order).
  std::mutex sendMu_;
  std::vector<uint8_t> sending_;     // guarded by sendMu_
  // One receiver at a time.
  std::mutex recvMu_;
  std::vector<uint8_t> inbuf_;       // guarded by recvMu_
  // What the system reported waiting after the last receive; -1 where it
  // does not report it (sock::ReportWaiting).
  std::atomic<int64_t> leftAtLastRead_{-1};
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> readDeadline_{0};
  std::atomic<int64_t> writeDeadline_{0};
};

// A TLS client context shared by every dial: the system's trust (OpenSSL's
// default paths on POSIX, so SSL_CERT_FILE and SSL_CERT_DIR apply; the
// system's chain engine on Windows), TLS 1.2 minimum.
SSL_CTX* ClientContext();

}  // namespace glint1
