// HTTP GET through libcurl, one client per call: http and https only,
// redirects followed (at most 10, again http or https only), certificates
// checked in the usual way.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace app {

// Bodies held whole in memory (resolver answers, decompressed or not, and
// manifests) may not exceed this.
inline constexpr size_t kMaxBody = 32 << 20;

struct HttpOptions {
  std::chrono::milliseconds total{0};    // whole request, body included; 0 = none
  std::chrono::milliseconds connect{0};  // 0 = the library's default
  std::vector<std::string> headers;      // "name: value"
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

// Sends the request; on_head sees the answer's head before any of its body
// (an error stops the transfer and is the result), then on_piece every piece
// of the body as it arrives.
base::Status HttpGetStream(const std::string& url, const HttpOptions& opts,
                           const std::function<base::Status(const HttpHead&)>& on_head,
                           const std::function<base::Status(std::span<const uint8_t>)>& on_piece);

struct HttpResponse {
  HttpHead head;
  std::string body;
};

// The whole answer, body at most kMaxBody bytes; a status outside 200 to
// 299 fails with StatusText.
base::Result<HttpResponse> HttpGet(const std::string& url, const HttpOptions& opts);

}  // namespace app
