/*
 * Performs HTTP GET requests on one libcurl handle that a client keeps for its whole life.
 * GetStream sets the options, runs the transfer and turns its outcome into a status; Get builds on
 * it and collects the body in memory. While a transfer runs, a Transfer on GetStream's stack
 * connects libcurl's C callbacks with the caller's two functions and keeps the error that one of
 * them returned. The handle and its error buffer are shared by all requests of a client, so these
 * must run one after another.
 */
#include "app/http.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/proxy.h"

namespace app {
namespace {

// Clients may be created on several threads at once; call_once lets one of them initialise libcurl
// while the others wait, and Create calls this before it asks for a handle.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Error texts take the phrase from this table and not from the server, whose own wording may
// differ and which sends none at all over HTTP/2. A code that is not listed, such as 306, gives
// null, which StatusText replaces.
const char* ReasonPhrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The two function pointers are borrowed from GetStream's parameters, so a Transfer is valid only
// during that call.
struct Transfer {
  CURL* h = nullptr;
  const std::function<base::Status(const HttpHead&)>* on_head = nullptr;
  const std::function<base::Status(std::span<const uint8_t>)>* on_piece = nullptr;
  bool head_seen = false;
  std::optional<base::Error> failure;  // why our own callback stopped the transfer

  HttpHead Head() const {
    HttpHead head;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &head.status);
    // Stays -1 if the query fails, the same value libcurl gives for an unknown length.
    curl_off_t len = -1;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK) head.content_length = len;
    curl_header* ct = nullptr;
    // Request -1 means the last one, so after redirects the type is that of the final answer and
    // not of a hop on the way.
    if (curl_easy_header(h, "Content-Type", 0, CURLH_HEADER, -1, &ct) == CURLHE_OK && ct && ct->value) {
      std::string v = ct->value;
      bool visible = true;
      // One byte outside the allowed set drops the whole value: "text/html" followed by byte 0x80
      // leaves content_type empty.
      for (unsigned char c : v) visible = visible && ((c >= 0x20 && c < 0x7F) || c == '\t');
      if (visible) head.content_type = std::move(v);
    }
    return head;
  }

  // Reached from the first OnWrite call and again at the end of GetStream. The flag is set before
  // on_head runs, so on_head is called once at most, even when it fails.
  base::Status SeeHead() {
    if (head_seen) return {};
    head_seen = true;
    return (*on_head)(Head());
  }
};

// Called by libcurl at least once a second while a transfer runs, and
// whenever data moves: a non-zero answer ends the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* stop = static_cast<const std::stop_token*>(user);
  return stop->stop_requested() ? 1 : 0;
}

// Whether url names https (the scheme as libcurl reads it); an address it
// cannot read counts as https, so nothing weaker is allowed for it.
bool IsHttps(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return true;
  bool https = true;
  char* scheme = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
    https = std::string_view(scheme) == "https";
  }
  curl_free(scheme);
  curl_url_cleanup(u);
  return https;
}

// libcurl passes the byte count in n; the parameter before it is always 1. Any answer other than n
// ends the transfer, and the reason is kept in failure because libcurl itself would report only a
// write error.
size_t OnWrite(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (auto st = t->SeeHead(); !st) {
    t->failure = st.error();
    return CURL_WRITEFUNC_ERROR;
  }
  // libcurl can call this with no data for an empty body: the head has been handed on by now, and
  // 0 equals n, so the transfer goes on without an empty piece for on_piece.
  if (n == 0) return 0;
  if (auto st = (*t->on_piece)(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), n)); !st) {
    t->failure = st.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

}  // namespace

bool IsSuccess(long code) { return code >= 200 && code <= 299; }

std::string StatusText(long code) {
  const char* phrase = ReasonPhrase(code);
  return fmt::format("HTTP {} {}", code, phrase ? phrase : "<unknown status code>");
}

// Lives on the heap so that errbuf, whose address libcurl holds, stays in place when the
// HttpClient is moved.
struct HttpClient::Impl {
  std::unique_ptr<CURL, EasyDeleter> h;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  HttpOptions opts;
  char errbuf[CURL_ERROR_SIZE] = {};
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A client that was moved from has no Impl; it may be destroyed or assigned to, but a request on
// it would dereference null.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

base::Result<HttpClient> HttpClient::Create(HttpOptions opts) {
  GlobalInit();
  auto impl = std::make_unique<Impl>();
  impl->h.reset(curl_easy_init());
  if (!impl->h) return base::Fail("HTTP client: cannot create a client");
  for (const std::string& hd : opts.headers) {
    // On failure the old list is still owned by headers and is freed with impl. On success next is
    // the head of the same list, so ownership is released before reset; otherwise reset would free
    // the list it had just been given.
    curl_slist* next = curl_slist_append(impl->headers.get(), hd.c_str());
    if (!next) return base::Fail("HTTP client: out of memory");
    (void)impl->headers.release();
    impl->headers.reset(next);
  }
  impl->opts = std::move(opts);
  return HttpClient(std::move(impl));
}

base::Status HttpClient::GetStream(const std::string& url,
                                   const std::function<base::Status(const HttpHead&)>& on_head,
                                   const std::function<base::Status(std::span<const uint8_t>)>& on_piece) {
  // libcurl reads the address as a C string and would stop at the NUL, requesting something
  // shorter than what the caller passed.
  if (url.find('\0') != std::string::npos) return base::Fail("invalid URL: it holds a NUL byte");
  const HttpOptions& opts = impl_->opts;
  if (opts.stop.stop_requested()) return base::Fail("cancelled");
  std::chrono::milliseconds limit = opts.total;
  if (opts.deadline) {
    // Rounded up because a limit of 0 means "none" to libcurl: 0.3 ms left becomes 1 ms. The
    // smaller limit wins, so a total of 10 s with 800 ms left runs for 800 ms at most; a total of
    // 0 takes whatever is left.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*opts.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Fail("no time left for the request");
    if (limit.count() == 0 || left < limit) limit = left;
  }
  Transfer t;
  t.h = impl_->h.get();
  t.on_head = &on_head;
  t.on_piece = &on_piece;
  char* errbuf = impl_->errbuf;
  // Clears the text of an earlier request, which would otherwise be reported for a failure that
  // writes none of its own.
  errbuf[0] = '\0';

  CURL* c = impl_->h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Addresses come from vouchers and manifests: only the web's two schemes.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // What came over https never continues in the clear: a redirect to http
  // could hand a manifest, a server list or an installer to anyone on the
  // path.
  const bool https_only = IsHttps(url);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https_only ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(CURL_MAX_READ_SIZE));
  if (!opts.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts.ca_file.c_str());
  // Windows' TLS checks revocation and fails when it cannot learn the
  // status (revocation servers blocked, or an inspecting corporate proxy's
  // own authority without any); a certificate known revoked still fails.
  // Other TLS back ends ignore the flag.
  curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  // The user's proxy settings where the system has its own (Windows);
  // elsewhere the library's default.
  const std::optional<std::string> proxy = platform::SystemProxyFor(url);
  // Set for every request, null included: the handle remembers its options, and a proxy chosen for
  // one address must not carry over to the next.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy ? proxy->c_str() : nullptr);
  // Progress calls are off by default; without this line OnProgress would never run and the stop
  // token would go unnoticed during a transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &opts.stop);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (opts.connect.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect.count()));
  }
  if (impl_->headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, impl_->headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(c);
  // The handle outlives t, so it must not keep a pointer to it.
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  // Checked before rc, so the caller gets the error its own function returned instead of libcurl's
  // general write error.
  if (t.failure) return base::Fail(*t.failure);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return base::Fail("cancelled");
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && https_only) {
      long code = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 300 && code <= 399) {
        // The refused hop counts as a request of its own: the Location is
        // that of the last answer that arrived.
        long followed = 0;
        curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &followed);
        curl_header* location = nullptr;
        bool named = false;
        // Walks back to the newest answer that has a Location. If the very first redirect is
        // refused, followed is 1: request 1 has no answer, and request 0 supplies the address.
        for (long r = followed; r >= 0 && !named; --r) {
          named = curl_easy_header(c, "Location", 0, CURLH_HEADER, static_cast<int>(r), &location) == CURLHE_OK &&
                  location && location->value;
        }
        text = "redirect from https to " + std::string(named ? location->value : "another scheme") + " refused";
      }
    }
    return base::Fail(std::move(text));
  }
  return t.SeeHead();  // an answer without a body
}

base::Result<HttpResponse> HttpClient::Get(const std::string& url) {
  HttpResponse resp;
  auto st = GetStream(
      url,
      [&](const HttpHead& head) -> base::Status {
        resp.head = head;
        // Failing here stops the transfer before any of an error page's body is stored.
        if (!IsSuccess(head.status)) return base::Fail(StatusText(head.status));
        return {};
      },
      [&](std::span<const uint8_t> piece) -> base::Status {
        // Tested before appending, so the body never grows past the limit: exactly 4194304 bytes
        // pass, one more fails the request. GetStream on its own has no such limit.
        if (resp.body.size() + piece.size() > kMaxBody) {
          return base::Fail(fmt::format("response body larger than {} bytes", kMaxBody));
        }
        resp.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return {};
      });
  if (!st) return base::Fail(st.error());
  return resp;
}

}  // namespace app
