#include <windows.h>

#include "app/shell/win32/webview_runtime.h"
#include "platform/windows/win_text.h"

namespace app::shell {
namespace {

using platform::win::Narrow;

// The stable channel's client, under which the runtime's installer records
// the folder of the version it installed ("EBWebView"); the machine's in
// the 32-bit view of the registry, the user's in the user's hive.
constexpr wchar_t kClientState[] = L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

std::optional<std::wstring> RegisteredFolder(HKEY root) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(root, kClientState, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring value(MAX_PATH, L'\0');
  DWORD type = 0;
  for (;;) {
    DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    const LSTATUS st =
        ::RegQueryValueExW(key, L"EBWebView", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &bytes);
    if (st == ERROR_MORE_DATA && bytes < 65536) {
      value.resize(bytes / sizeof(wchar_t) + 1);
      continue;
    }
    ::RegCloseKey(key);
    if (st != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    value.resize(bytes / sizeof(wchar_t));
    break;
  }
  while (!value.empty() && (value.back() == L'\0' || value.back() == L'\\' || value.back() == L'/')) value.pop_back();
  if (value.empty()) return std::nullopt;
  return value;
}

bool IsFile(const std::wstring& path) {
  const DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

std::optional<std::vector<unsigned>> ParseRuntimeVersion(const std::string& text) {
  std::vector<unsigned> out;
  size_t i = 0;
  while (out.size() < 4) {
    unsigned long long n = 0;
    const size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 9) n = n * 10 + (text[i++] - '0');
    if (i == start) return std::nullopt;
    out.push_back(static_cast<unsigned>(n));
    if (out.size() == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

std::optional<WebViewRuntime> FindWebViewRuntime() {
  std::optional<WebViewRuntime> best;
  std::vector<unsigned> best_version;
  // The machine's first: it wins a tie.
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    auto folder = RegisteredFolder(root);
    if (!folder) continue;
    // The folder is named after its version.
    const std::string version = Narrow(folder->substr(folder->find_last_of(L"\\/") + 1));
    auto parsed = ParseRuntimeVersion(version);
    if (!parsed) continue;
    const std::wstring dll = *folder + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
    if (!IsFile(dll)) continue;  // registered, but not (or no longer) there
    if (!best || *parsed > best_version) {
      best = WebViewRuntime{version, Narrow(dll)};
      best_version = *parsed;
    }
  }
  return best;
}

}  // namespace app::shell
