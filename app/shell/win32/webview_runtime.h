// Finding the installed web view runtime (the Evergreen WebView2 Runtime)
// without the vendor's loader: its registrations for the machine and for
// the user name each installed version's folder; the highest version whose
// embedded browser library is there is the one to use.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace app::shell {

struct WebViewRuntime {
  std::string version;     // "120.0.2210.144"
  std::string client_dll;  // the embedded browser library's full path
};

// The installed runtime with the highest version, or none.
std::optional<WebViewRuntime> FindWebViewRuntime();

// A version folder's name as four numbers ("120.0.2210.144"), or none when
// it is not one.
std::optional<std::vector<unsigned>> ParseRuntimeVersion(const std::string& text);

}  // namespace app::shell
