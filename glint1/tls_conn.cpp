// The TLS connection, shared by every platform. OpenSSL runs over two memory
// buffers: sealing and opening records happen under mu_, while the socket
// calls (socket.h) run outside it, so a reader waiting for or receiving data
// never holds up a writer sealing the next record, and the other way round.
#include "glint1/tls_conn.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "glint1/socket.h"
#include "glint1/tls_start.h"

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

// Enough for several full records per receive call.
constexpr size_t kRecvChunk = 64 * 1024;
// About a millisecond of a fast link: enough to keep it busy, little to wait behind.
constexpr size_t kMaxUnsent = 128 * 1024;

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

SSL_CTX* ClientContext() {
  static SSL_CTX* ctx = [] {
    StartOpenSsl();
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    sock::UseSystemTrust(c);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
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
    sock::Close(fd);
    return Fail("tls: " + sslErrors());
  }
  // The fully qualified form names the same host: neither SNI nor the
  // certificate's names carry the root's dot.
  if (serverName.size() > 1 && serverName.back() == '.') serverName.remove_suffix(1);
  const std::string name(serverName);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool ok;
  if (sock::IsAddressLiteral(name)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  } else {
    ok = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
  }
  if (!ok) {
    SSL_free(ssl);
    sock::Close(fd);
    return Fail(fmt::format("tls: invalid server name {}", name));
  }
  SSL_set_connect_state(ssl);
  return handshake(fd, ssl, deadline, stop);
}

base::Result<std::unique_ptr<TlsConn>> TlsConn::Server(int fd, SSL_CTX* ctx, Deadline deadline) {
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) {
    sock::Close(fd);
    return Fail("tls: " + sslErrors());
  }
  SSL_set_accept_state(ssl);
  return handshake(fd, ssl, deadline);
}

TlsConn::TlsConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl), inbuf_(kRecvChunk) {
  // Where the system cannot, receives report nothing and the queue is asked for.
  (void)sock::ReportWaiting(fd);
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  // An empty input buffer means "wait for more", until the socket has ended.
  BIO_set_mem_eof_return(rbio_, -1);
  SSL_set_bio(ssl_, rbio_, wbio_);  // ssl_ owns both from here
}

base::Result<std::unique_ptr<TlsConn>> TlsConn::handshake(int fd, SSL* ssl, Deadline deadline, std::stop_token stop) {
  sock::SetNonBlocking(fd);
  sock::LimitUnsent(fd, kMaxUnsent);
  std::unique_ptr<TlsConn> conn(new TlsConn(fd, ssl));
  // Close() only shuts the socket down, which wakes the waits below; the
  // descriptor lives as long as conn, which outlives this callback.
  std::stop_callback onStop(stop, [c = conn.get()] { c->Close(); });
  const int64_t dl = deadline.time_since_epoch().count();
  const auto cancelled = [&](const Error& e) { return stop.stop_requested() ? Error::New("tls: cancelled") : e; };
  for (;;) {
    int r, err;
    bool eof;
    {
      std::lock_guard lock(conn->mu_);
      ERR_clear_error();
      r = SSL_do_handshake(ssl);
      eof = conn->sawEof_;
      err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
      conn->takeOutputLocked();
    }
    if (stop.stop_requested()) return Fail("tls: cancelled");
    // What the step produced goes out first: the next flight, or the alert
    // that tells the peer why the handshake failed.
    if (auto st = conn->sendQueued(dl, "tls"); !st && err != SSL_ERROR_SSL) return Fail(cancelled(st.error()));
    if (r == 1) return conn;
    if (err == SSL_ERROR_WANT_READ && !eof) {
      if (auto st = conn->receiveMore(dl, "tls"); !st) return Fail(cancelled(st.error()));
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
    ERR_clear_error();
    return Fail(base::ErrEOF());
  }
}

TlsConn::~TlsConn() {
  SSL_free(ssl_);
  sock::Close(fd_);
}

void TlsConn::Close() {
  if (closed_.exchange(true)) return;
  // Shutting the socket down wakes any wait that another thread sits in; the
  // descriptor itself is released by the destructor, so it cannot be reused
  // under a concurrent call.
  sock::Shutdown(fd_);
}

size_t TlsConn::Waiting() { return sock::Waiting(fd_); }

size_t TlsConn::WaitingAtLastRead() {
  // Until the first receive, or where the system does not report it, ask.
  const int64_t left = leftAtLastRead_.load(std::memory_order_relaxed);
  return left >= 0 ? static_cast<size_t>(left) : Waiting();
}

void TlsConn::takeOutputLocked() {
  const size_t pending = BIO_ctrl_pending(wbio_);
  if (pending == 0) return;
  const size_t at = outq_.size();
  outq_.resize(at + pending);
  const int n = BIO_read(wbio_, outq_.data() + at, static_cast<int>(pending));
  outq_.resize(at + static_cast<size_t>(n > 0 ? n : 0));
}

base::Status TlsConn::fail(Error e) {
  std::lock_guard lock(mu_);
  if (!writeFailed_) writeFailed_ = e;
  return Fail(std::move(e));
}

// Bytes queued by any thread go out in the order they were sealed: a sender
// takes the whole queue under mu_ and sends it under sendMu_, and whoever
// queued bytes goes on to send until the queue is empty, so it returns only
// once its own bytes are on their way.
base::Status TlsConn::sendQueued(int64_t deadline, std::string_view what) {
  std::lock_guard sending(sendMu_);
  return sendQueuedLocked(deadline, what);
}

base::Status TlsConn::sendQueuedLocked(int64_t deadline, std::string_view what) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (writeFailed_) return Fail(*writeFailed_);
      if (outq_.empty()) return {};
      sending_.swap(outq_);
      outq_.clear();
    }
    size_t off = 0;
    while (off < sending_.size()) {
      if (closed_.load()) return Fail(base::ErrClosed());
      if (deadline != 0 && nowTicks() >= deadline) return fail(base::ErrTimeout());
      const auto io = sock::Send(fd_, sending_.data() + off, sending_.size() - off);
      if (io.kind == sock::IoResult::kDone) {
        off += io.n;
        continue;
      }
      if (io.kind == sock::IoResult::kError) {
        if (closed_.load()) return Fail(base::ErrClosed());
        // A record sent in part cannot be followed by anything else.
        return fail(sock::ErrorText(what, io.err != 0 ? io.err : sock::ResetCode()));
      }
      if (auto st = sock::Wait(fd_, false, deadline, closed_); !st) {
        if (st.error().Is(base::ErrClosed())) return st;
        return fail(st.error());
      }
    }
    sending_.clear();
  }
}

base::Status TlsConn::receiveMore(int64_t deadline, std::string_view what) {
  for (;;) {
    if (closed_.load()) return Fail(base::ErrClosed());
    const auto io = sock::Recv(fd_, inbuf_.data(), inbuf_.size());
    if (io.kind == sock::IoResult::kDone || io.kind == sock::IoResult::kEof) {
      std::lock_guard lock(mu_);
      if (io.kind == sock::IoResult::kDone) {
        leftAtLastRead_.store(io.left, std::memory_order_relaxed);
        BIO_write(rbio_, inbuf_.data(), static_cast<int>(io.n));
      } else {
        // From now on an empty buffer is the end of the stream, which OpenSSL
        // judges (clean at a record boundary or not) as it would a socket's.
        BIO_set_mem_eof_return(rbio_, 0);
        sawEof_ = true;
      }
      return {};
    }
    if (io.kind == sock::IoResult::kError) {
      if (closed_.load()) return Fail(base::ErrClosed());
      return Fail(sock::ErrorText(what, io.err));
    }
    if (auto st = sock::Wait(fd_, true, deadline, closed_); !st) return st;
  }
}

base::Result<size_t> TlsConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  std::lock_guard reading(recvMu_);
  for (;;) {
    if (closed_.load()) return Fail(base::ErrClosed());
    const int64_t deadline = readDeadline_.load();
    if (deadline != 0 && nowTicks() >= deadline) return Fail(base::ErrTimeout());
    int r, err;
    size_t got = 0;
    bool reply;
    bool eof;
    {
      std::lock_guard lock(mu_);
      ERR_clear_error();
      r = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
      err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      // Reading may make OpenSSL answer (a key update, an alert).
      takeOutputLocked();
      reply = !outq_.empty();
      eof = sawEof_;
      if (err == SSL_ERROR_SSL) return Fail("tls: " + sslErrors());
      if (err != SSL_ERROR_NONE) ERR_clear_error();
    }
    if (reply) {
      // A sender busy in another thread takes these bytes along (or else
      // the next write does); the reader never waits behind a send. A
      // failure shows at the next write.
      std::unique_lock sending(sendMu_, std::try_to_lock);
      if (sending.owns_lock()) (void)sendQueuedLocked(writeDeadline_.load(), "write");
    }
    if (r == 1) return got;
    if (err == SSL_ERROR_ZERO_RETURN) return Fail(base::ErrEOF());
    if (err != SSL_ERROR_WANT_READ || eof) {
      if (closed_.load()) return Fail(base::ErrClosed());
      // A peer that drops TCP inside a record has not ended the stream cleanly.
      return Fail(base::ErrUnexpectedEOF());
    }
    if (auto st = receiveMore(deadline, "read"); !st) return Fail(st.error());
  }
}

// A write given up part-way (time limit, error) may leave a TLS record half
// sent, and the stream can only go on with those same bytes: every later
// write then fails with the first one's cause, which says why the session
// ended.
base::Status TlsConn::Write(base::ByteView data) {
  if (closed_.load()) return Fail(base::ErrClosed());
  {
    std::lock_guard lock(mu_);
    if (writeFailed_) return Fail(*writeFailed_);
    size_t done = 0;
    while (done < data.size()) {
      ERR_clear_error();
      size_t wrote = 0;
      if (SSL_write_ex(ssl_, data.data() + done, data.size() - done, &wrote) != 1) {
        // Into memory, a write can only fail for good.
        writeFailed_ = Error::New("tls: " + sslErrors());
        return Fail(*writeFailed_);
      }
      done += wrote;
    }
    takeOutputLocked();
  }
  return sendQueued(writeDeadline_.load(), "write");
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
