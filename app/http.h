// HTTP GET through libcurl, one client per call: http and https only,
// redirects followed (at most 10; from an https address only to https, from
// http to either), certificates checked in the usual way. Every transfer
// ends soon after its stop token is set.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace app {

// Bodies held whole in memory (resolver answers, decompressed or not, and
// manifests) may not exceed this; real ones are a few kilobytes.
inline constexpr size_t kMaxBody = 4 << 20;

struct HttpOptions {
  std::chrono::milliseconds total{0};    // whole request, body included; 0 = none
  std::chrono::milliseconds connect{0};  // 0 = the library's default
  std::vector<std::string> headers;      // "name: value"
  // A limit for all the client's requests together: each request ends by
  // then at the latest, and none starts after it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::stop_token stop;  // set: the running transfer ends, no new one starts
  std::string ca_file;   // certificates to trust instead of the system's (tests)
};

struct HttpHead {
  long status = 0;
  std::string content_type;  // empty unless visible ASCII and tabs only
  int64_t content_length = -1;  // -1 when the answer announces none
};

// "HTTP 404 Not Found"; a code without a standard phrase gets
// "<unknown status code>".
std::string StatusText(long code);
bool IsSuccess(long code);

struct HttpResponse {
  HttpHead head;
  std::string body;
};

// One HTTP client: made once per command call and used for all of that
// call's requests, one after another (connections may be reused).
class HttpClient {
 public:
  static base::Result<HttpClient> Create(HttpOptions opts);
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends a GET; on_head sees the answer's head before any of its body (an
  // error stops the transfer and is the result), then on_piece every piece
  // of the body as it arrives.
  base::Status GetStream(const std::string& url, const std::function<base::Status(const HttpHead&)>& on_head,
                         const std::function<base::Status(std::span<const uint8_t>)>& on_piece);

  // The whole answer, body at most kMaxBody bytes; a status outside 200 to
  // 299 fails with StatusText.
  base::Result<HttpResponse> Get(const std::string& url);

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace app
