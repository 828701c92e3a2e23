/*
 * Serves canned replies over HTTP or TLS on a loopback port. An acceptor thread gives each
 * connection its own worker, which reads one request, records it, looks up the reply by exact
 * target and sends it with the delays and length header the reply asks for, then closes. The lock
 * mu_ guards routes, recorded requests, open sockets, workers and the stop flag. Destruction sets
 * that flag, shuts the sockets down to unblock the threads, and joins the acceptor before the
 * workers.
 */
#include "app/testing/http_server.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

namespace app::testing {
namespace {

// One accepted connection, plain or TLS.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;

  // A plain socket gives 0 at an orderly end where TLS gives -1, so callers must treat anything
  // not above zero as the end.
  ssize_t Recv(char* buf, size_t n) {
    if (!ssl) return ::recv(fd, buf, n, 0);
    const int r = SSL_read(ssl, buf, static_cast<int>(n));
    return r > 0 ? r : -1;
  }
  // A send may take part of the data: if 4096 of 10000 bytes go out, the next round starts at
  // offset 4096. An empty string succeeds without a write.
  bool SendAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n;
      if (ssl) {
        const int r = SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off));
        n = r > 0 ? r : -1;
      } else {
        n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  void EndWrites() {
    // The TLS close notice must go out before the socket's write side is shut.
    if (ssl) SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_WR);
  }
};

}  // namespace

HttpServer::HttpServer(std::optional<TlsFiles> tls) {
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // The certificate is loaded first so that loading the key also checks that the two match.
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls->cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx);
      throw std::runtime_error("test HTTP server: cannot load the TLS certificate and key");
    }
    tls_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname then reads back for Url.
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("test HTTP server: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;  // closed by the destructor
      std::lock_guard lock(mu_);
      // A connection accepted after the destructor went through open_fds_ would miss its shutdown
      // and could hold up the final join, so it is dropped here.
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

HttpServer::~HttpServer() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Shut down, not closed: the worker still uses the descriptor and closes it itself.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mu_);
    // No worker can be added once the acceptor has ended. They are joined outside the lock because
    // Serve needs mu_ to finish.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

void HttpServer::Route(const std::string& target, Reply reply) {
  std::lock_guard lock(mu_);
  routes_[target] = std::move(reply);
}

std::string HttpServer::Url(const std::string& target) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + target;
}

std::vector<Request> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool HttpServer::Wait(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // True when the full time passed, false when the server is stopping.
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

void HttpServer::Serve(int fd) {
  Conn conn{fd, nullptr};
  if (tls_) {
    conn.ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
    SSL_set_fd(conn.ssl, fd);
    if (SSL_accept(conn.ssl) != 1) {
      SSL_free(conn.ssl);
      std::lock_guard lock(mu_);
      // Removed from the list before the close, since the system may give the same number to a new
      // connection at once.
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
      ::close(fd);
      return;
    }
  }
  std::string in;
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536) {
    const ssize_t n = conn.Recv(buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  Request req;
  const size_t eol = in.find("\r\n");
  const std::string first = in.substr(0, eol);
  const size_t sp1 = first.find(' ');
  const size_t sp2 = first.find(' ', sp1 + 1);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving "GET" and the two characters "/a". A
  // malformed line leaves both fields empty, yet the request is still recorded.
  if (sp1 != std::string::npos && sp2 != std::string::npos) {
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  }
  size_t pos = eol == std::string::npos ? in.size() : eol + 2;
  while (pos < in.size()) {
    const size_t e = in.find("\r\n", pos);
    if (e == std::string::npos || e == pos) break;
    const std::string line = in.substr(pos, e - pos);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // Names are stored in lower case, so look them up that way; a repeated header keeps its last
      // value.
      req.headers[name] = value;
    }
    pos = e + 2;
  }
  Reply reply;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    auto it = routes_.find(req.target);
    // Copied, so a later Route call cannot change a reply being sent.
    reply = it != routes_.end() ? it->second : Reply::Status(404, "Not Found");
  }
  auto finish = [&] {
    if (conn.ssl) SSL_free(conn.ssl);
    {
      std::lock_guard lock(mu_);
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    }
    ::close(fd);
  };
  if (reply.before_head.count() > 0 && !Wait(reply.before_head)) {
    finish();
    return;
  }
  size_t body_size = 0;
  for (const auto& p : reply.pieces) body_size += p.size();
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
  for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  // An announced length wins over the real one: announcing 100 with 40 bytes of pieces makes a
  // body that ends early. With neither header, the close marks the end.
  if (reply.announce_length >= 0) {
    head += "Content-Length: " + std::to_string(reply.announce_length) + "\r\n";
  } else if (reply.content_length) {
    head += "Content-Length: " + std::to_string(body_size) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  bool ok = conn.SendAll(head);
  for (size_t i = 0; ok && i < reply.pieces.size(); ++i) {
    // Pauses fall between pieces, so three pieces have two.
    if (i > 0 && reply.between_pieces.count() > 0 && !Wait(reply.between_pieces)) break;
    ok = conn.SendAll(reply.pieces[i]);
  }
  conn.EndWrites();
  // Let the client read to the end before the socket goes.
  while (conn.Recv(buf, sizeof buf) > 0) {
  }
  finish();
}

}  // namespace app::testing
