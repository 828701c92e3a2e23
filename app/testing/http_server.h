// Test support: a small HTTP/1.1 server on 127.0.0.1 that answers each
// request target with a scripted reply, down to how the body is cut into
// pieces and how long each step waits. Every reply closes its connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace app::testing {

struct Reply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> pieces;               // the body, written piece by piece
  std::chrono::milliseconds before_head{0};      // wait before the status line
  std::chrono::milliseconds between_pieces{0};   // wait before every piece but the first
  bool content_length = true;                    // false: the closed connection ends the body
  long long announce_length = -1;                // a Content-Length other than the body's (cut short)

  static Reply Ok(std::string body, std::string content_type = "application/json") {
    Reply r;
    if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
    r.pieces.push_back(std::move(body));
    return r;
  }
  static Reply Redirect(int code, std::string location) {
    Reply r;
    r.status = code;
    r.reason = "Found";
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }
  // A body of n bytes, one byte per interval (a peer that barely moves).
  static Reply Trickle(size_t n, std::chrono::milliseconds interval) {
    Reply r;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.pieces.assign(n, std::string(1, 'x'));
    r.between_pieces = interval;
    return r;
  }
  static Reply Status(int code, std::string reason) {
    Reply r;
    r.status = code;
    r.reason = std::move(reason);
    r.pieces.push_back("nope");
    return r;
  }
};

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
};

// With these the server speaks HTTPS (PEM files: the certificate chain and
// its key).
struct TlsFiles {
  std::string cert;
  std::string key;
};

class HttpServer {
 public:
  HttpServer() : HttpServer(std::nullopt) {}
  explicit HttpServer(std::optional<TlsFiles> tls);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Replies to requests for target (path and query as sent); others get 404.
  void Route(const std::string& target, Reply reply);
  std::string Url(const std::string& target) const;
  int port() const { return port_; }
  std::vector<Request> requests() const;

 private:
  void Serve(int fd);
  // Waits d unless the server is stopping; false when stopping.
  bool Wait(std::chrono::milliseconds d);

  void* tls_ = nullptr;  // SSL_CTX*, when serving HTTPS
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                  // guarded by mu_
  std::map<std::string, Reply> routes_;    // guarded by mu_
  std::vector<Request> requests_;          // guarded by mu_
  std::vector<int> open_fds_;              // guarded by mu_
  std::vector<std::thread> workers_;       // guarded by mu_
  std::thread acceptor_;
};

}  // namespace app::testing
