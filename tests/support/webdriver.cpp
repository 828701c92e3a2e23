/*
 * Drives a page by sending JSON commands over HTTP to a WebDriver server. The commands go through
 * Request, which uses a fresh curl handle per call and turns transport failures, malformed answers
 * and driver errors into one error text. NewSession stores the id that SessionPath puts into later
 * paths, so it must succeed before the element, script, url and screenshot calls. The find calls
 * hand out element ids, which the caller passes back to act on an element. AttachWebDriver runs
 * the whole start: process, readiness, session.
 */
#include "tests/support/webdriver.h"

#include <curl/curl.h>

#include <fstream>
#include <mutex>

#include "base/base64.h"

namespace testsupport {
namespace {

using nlohmann::json;

// The key under which W3C drivers name an element.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// libcurl may deliver a reply in several pieces, so each is appended. Returning fewer bytes than
// were given would make curl abort the transfer with a write error.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The once flag lets several WebDriver objects, also on different threads, share a single global
// set-up.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

WebDriver::WebDriver(std::string base, std::chrono::milliseconds limit) : base_(std::move(base)), limit_(limit) {
  GlobalInit();
}

// A failed delete is dropped, since a destructor has no way to report it. It can block for up to
// limit_ if the driver has stopped answering.
WebDriver::~WebDriver() {
  if (has_session()) (void)DeleteSession();
}

// Succeeds only for HTTP 200 with a JSON object that has a "value" member. The local strings and
// the header list must outlive curl_easy_perform, because curl keeps pointers to the payload, the
// headers and the reply rather than copies.
base::Result<json> WebDriver::Request(const std::string& method, const std::string& path, const json& body) {
  CURL* curl = curl_easy_init();
  if (!curl) return base::Fail("webdriver: cannot make an HTTP handle");
  const std::string url = base_ + path;
  const std::string what = method + " " + path;
  std::string payload = body.is_null() ? std::string() : body.dump();
  std::string reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit_.count()));
  // Keeps curl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The star turns proxies off for all hosts, so an http_proxy variable in the environment cannot
  // divert calls meant for the local driver.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  if (method == "POST") {
    // A WebDriver POST must carry a JSON object, so a null body is sent as {}. For other methods
    // the payload is not sent at all.
    if (payload.empty()) payload = "{}";
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  const CURLcode rc = curl_easy_perform(curl);
  // Read before the cleanup below, which frees the handle. It stays 0 if no response came.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return base::Fail(what + ": " + curl_easy_strerror(rc));

  // With exceptions turned off, text that is not JSON gives a discarded value, which the next
  // check catches together with JSON of the wrong shape. The error quotes at most 200 bytes of the
  // reply.
  json doc = json::parse(reply, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("value")) {
    return base::Fail(what + ": HTTP " + std::to_string(status) + " with an answer that is not WebDriver's: " +
                      reply.substr(0, 200));
  }
  json value = doc["value"];
  // The driver's error code comes first and its message second when there is one. A failed find
  // reads "POST /session/abc/element: no such element: ..."; without an error code the text ends
  // in "HTTP 500" or whatever the status was.
  if (status != 200) {
    std::string text = what + ": ";
    if (value.is_object() && value.contains("error") && value["error"].is_string()) {
      text += value["error"].get<std::string>();
      if (value.contains("message") && value["message"].is_string() && !value["message"].get<std::string>().empty()) {
        text += ": " + value["message"].get<std::string>();
      }
    } else {
      text += "HTTP " + std::to_string(status);
    }
    return base::Fail(text);
  }
  return value;
}

// An answer without a "ready" member counts as not ready, while no answer at all is an error.
// StartWebKitWebDriver treats both as a reason to keep polling.
base::Result<bool> WebDriver::Ready() {
  auto v = Request("GET", "/status");
  if (!v) return base::Fail(v.error());
  return v->is_object() && v->value("ready", false);
}

base::Status WebDriver::NewSession(const json& capabilities) {
  // A second session would overwrite the stored id, and the first could then no longer be deleted.
  if (has_session()) return base::Fail("webdriver: a session is open already");
  auto v = Request("POST", "/session", json{{"capabilities", capabilities}});
  if (!v) return base::Fail(v.error());
  if (!v->is_object() || !v->contains("sessionId") || !(*v)["sessionId"].is_string()) {
    return base::Fail("webdriver: new session: no session id in " + v->dump());
  }
  session_ = (*v)["sessionId"].get<std::string>();
  return {};
}

base::Status WebDriver::DeleteSession() {
  if (!has_session()) return {};
  auto v = Request("DELETE", SessionPath());
  // Cleared even when the request failed, so the destructor does not try again and NewSession can
  // be called. SessionPath needs the id, hence the order.
  session_.clear();
  if (!v) return base::Fail(v.error());
  return {};
}

// With many false, success means exactly one id in the list, which is why the single find calls
// can use front() unchecked. With many true, an empty list is a valid answer and not an error.
base::Result<std::vector<std::string>> WebDriver::Find(bool many, const std::string& strategy,
                                                       const std::string& value) {
  auto v = Request("POST", SessionPath() + (many ? "/elements" : "/element"),
                   json{{"using", strategy}, {"value", value}});
  if (!v) return base::Fail(v.error());
  std::vector<std::string> out;
  auto take = [&](const json& e) -> bool {
    if (!e.is_object() || !e.contains(kElementKey) || !e[kElementKey].is_string()) return false;
    out.push_back(e[kElementKey].get<std::string>());
    return true;
  };
  if (many) {
    if (!v->is_array()) return base::Fail("webdriver: find elements: not a list: " + v->dump());
    for (const auto& e : *v) {
      // One malformed entry fails the whole call instead of returning a shortened list.
      if (!take(e)) return base::Fail("webdriver: find elements: not an element: " + e.dump());
    }
  } else if (!take(*v)) {
    return base::Fail("webdriver: find element: not an element: " + v->dump());
  }
  return out;
}

base::Result<std::string> WebDriver::FindElement(const std::string& css) {
  auto r = Find(false, "css selector", css);
  if (!r) return base::Fail(r.error());
  return r->front();
}

base::Result<std::string> WebDriver::FindElementByXPath(const std::string& xpath) {
  auto r = Find(false, "xpath", xpath);
  if (!r) return base::Fail(r.error());
  return r->front();
}

base::Result<std::vector<std::string>> WebDriver::FindElements(const std::string& css) {
  return Find(true, "css selector", css);
}

base::Result<std::vector<std::string>> WebDriver::FindElementsByXPath(const std::string& xpath) {
  return Find(true, "xpath", xpath);
}

base::Status WebDriver::Click(const std::string& element) {
  // The empty object is sent as the body, as the command takes no parameters.
  auto v = Request("POST", SessionPath() + "/element/" + element + "/click", json::object());
  if (!v) return base::Fail(v.error());
  return {};
}

base::Status WebDriver::SendKeys(const std::string& element, const std::string& text) {
  auto v = Request("POST", SessionPath() + "/element/" + element + "/value", json{{"text", text}});
  if (!v) return base::Fail(v.error());
  return {};
}

base::Status WebDriver::Clear(const std::string& element) {
  auto v = Request("POST", SessionPath() + "/element/" + element + "/clear", json::object());
  if (!v) return base::Fail(v.error());
  return {};
}

base::Result<std::string> WebDriver::Text(const std::string& element) {
  auto v = Request("GET", SessionPath() + "/element/" + element + "/text");
  if (!v) return base::Fail(v.error());
  if (!v->is_string()) return base::Fail("webdriver: element text: not a text: " + v->dump());
  return v->get<std::string>();
}

// The value is passed on without a type check, so that null for an absent attribute reaches the
// caller.
base::Result<json> WebDriver::Attribute(const std::string& element, const std::string& name) {
  return Request("GET", SessionPath() + "/element/" + element + "/attribute/" + name);
}

base::Result<json> WebDriver::Execute(const std::string& script, const json& args) {
  return Request("POST", SessionPath() + "/execute/sync", json{{"script", script}, {"args", args}});
}

base::Result<std::string> WebDriver::Url() {
  auto v = Request("GET", SessionPath() + "/url");
  if (!v) return base::Fail(v.error());
  if (!v->is_string()) return base::Fail("webdriver: url: not a text: " + v->dump());
  return v->get<std::string>();
}

base::Status WebDriver::Screenshot(const std::string& path) {
  auto v = Request("GET", SessionPath() + "/screenshot");
  if (!v) return base::Fail(v.error());
  if (!v->is_string()) return base::Fail("webdriver: screenshot: not a text");
  // The driver sends the image as base64 text. It is decoded before the file is opened, so a bad
  // answer leaves an existing file untouched.
  auto png = base::DecodeStdBase64(v->get<std::string>());
  if (!png) return base::Fail("webdriver: screenshot: " + png.error().message());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  if (!out) return base::Fail("webdriver: screenshot: cannot write " + path);
  return {};
}

base::Result<Proc*> StartWebKitWebDriver(GuiSession& session, int port, const std::string& target,
                                         std::chrono::milliseconds limit) {
  auto proc = session.Spawn("WebKitWebDriver-" + std::to_string(port),
                            {"WebKitWebDriver", "--port=" + std::to_string(port), "--target=" + target});
  if (!proc) return base::Fail(proc.error());
  // One second per request, so that a single hanging call does not use up the whole limit. This
  // object opens no session, so its destructor sends nothing.
  WebDriver probe("http://127.0.0.1:" + std::to_string(port), std::chrono::milliseconds(1000));
  std::string last = "no answer";
  const bool up = WaitUntil(
      [&] {
        // A process that has ended can no longer become ready, so this stops the wait early. It
        // also makes up true, which is why Running() is checked again before up.
        if (!(*proc)->Running()) return true;
        auto ready = probe.Ready();
        if (!ready) last = ready.error().message();
        return ready && *ready;
      },
      limit);
  if (!(*proc)->Running()) return base::Fail("WebKitWebDriver ended at start; see " + (*proc)->log_path());
  if (!up) return base::Fail("WebKitWebDriver is not ready: " + last);
  return *proc;
}

base::Result<std::unique_ptr<WebDriver>> AttachWebDriver(GuiSession& session, int inspector_port) {
  const int port = FreePort();
  auto proc = StartWebKitWebDriver(session, port, "127.0.0.1:" + std::to_string(inspector_port));
  if (!proc) return base::Fail(proc.error());
  auto driver = std::make_unique<WebDriver>("http://127.0.0.1:" + std::to_string(port));
  // On failure the driver process is left running in the GUI session, which owns it.
  if (auto st = driver->NewSession(); !st) return base::Fail(st.error());
  return driver;
}

}  // namespace testsupport
