// A small W3C WebDriver client over libcurl, for driving the page inside
// the app's window through WebKitWebDriver. Every request has a time limit;
// a failure comes back as an error carrying the driver's own error code and
// message ("no such element: ...").
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "tests/support/gui_session.h"

namespace testsupport {

class WebDriver {
 public:
  // base: the driver's address, e.g. "http://127.0.0.1:4444".
  explicit WebDriver(std::string base, std::chrono::milliseconds limit = std::chrono::seconds(15));
  ~WebDriver();  // deletes the session if one is open
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // GET /status: true once the driver answers and is ready for a session.
  base::Result<bool> Ready();
  base::Status NewSession(const nlohmann::json& capabilities = nlohmann::json::object());
  base::Status DeleteSession();
  bool has_session() const { return !session_.empty(); }

  // Element references are the driver's element ids.
  base::Result<std::string> FindElement(const std::string& css);
  base::Result<std::string> FindElementByXPath(const std::string& xpath);
  base::Result<std::vector<std::string>> FindElements(const std::string& css);
  base::Result<std::vector<std::string>> FindElementsByXPath(const std::string& xpath);
  base::Status Click(const std::string& element);
  base::Status SendKeys(const std::string& element, const std::string& text);
  base::Status Clear(const std::string& element);
  base::Result<std::string> Text(const std::string& element);
  // The attribute's value; null when the element has no such attribute.
  base::Result<nlohmann::json> Attribute(const std::string& element, const std::string& name);
  // Runs script in the page ("return ..." gives the answer; a promise is
  // awaited by the driver).
  base::Result<nlohmann::json> Execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  base::Result<std::string> Url();
  // A PNG of the page's view, written to path.
  base::Status Screenshot(const std::string& path);

  // One request; answers the "value" member of the reply.
  base::Result<nlohmann::json> Request(const std::string& method, const std::string& path,
                                       const nlohmann::json& body = nullptr);

 private:
  base::Result<std::vector<std::string>> Find(bool many, const std::string& strategy, const std::string& value);
  std::string SessionPath() const { return "/session/" + session_; }

  std::string base_;
  std::chrono::milliseconds limit_;
  std::string session_;
};

// Starts `WebKitWebDriver --port=PORT --target=TARGET` in the session and
// waits until it answers; it ends with the session or with Stop.
base::Result<Proc*> StartWebKitWebDriver(GuiSession& session, int port, const std::string& target,
                                         std::chrono::milliseconds limit = std::chrono::seconds(15));

// A WebDriver session on the app whose inspector server listens on
// 127.0.0.1:inspector_port (the app runs with VANTEL_AUTOMATION=1 and
// WEBKIT_INSPECTOR_SERVER): starts WebKitWebDriver for it and opens the
// session.
base::Result<std::unique_ptr<WebDriver>> AttachWebDriver(GuiSession& session, int inspector_port);

}  // namespace testsupport
