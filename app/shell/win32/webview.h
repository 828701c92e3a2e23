// The web view inside the window "main": the installed runtime found and
// loaded by the program itself (or a loader DLL beside the program), the
// page served from memory, the bridge's text in and out, and the page's
// requests kept to the program's own origin. Window thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace app::shell {

struct WebViewOptions {
  void* parent = nullptr;       // the host window (HWND)
  std::string user_data_dir;    // the web view's profile
  std::string flag_base;        // an outside flag service's address, or empty
  bool dev_tools = false;       // dev tools and the context menu
  // A message the page posted (window.chrome.webview.postMessage(text)).
  std::function<void(std::string text)> on_message;
  // The environment and the view exist (ok), or could not be made (the
  // error, for the start's failure message).
  std::function<void(base::Status)> on_ready;
};

class WebView {
 public:
  virtual ~WebView() = default;
  virtual void Resize(int width, int height) = 0;
  virtual void ExecuteScript(const std::string& script) = 0;
  virtual void Close() = 0;
};

// Starts making the web view; options.on_ready reports the outcome from the
// window thread's message loop. A missing runtime fails here at once.
base::Result<std::unique_ptr<WebView>> CreateWebView(WebViewOptions options);

}  // namespace app::shell
