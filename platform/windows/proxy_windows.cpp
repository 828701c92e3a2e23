// The user's proxy settings on Windows, as the system's HTTP stack reads
// them: a configuration script or automatic detection first (answered per
// address), else the fixed proxy and its bypass list.
#include <windows.h>
// After windows.h.
#include <winhttp.h>

#include <atomic>

#include "platform/proxy.h"
#include "platform/windows/win_text.h"

namespace platform {
namespace {

struct GlobalText {
  LPWSTR p = nullptr;
  ~GlobalText() {
    if (p != nullptr) ::GlobalFree(p);
  }
  std::string str() const { return p != nullptr ? win::Narrow(p) : std::string(); }
};

// Automatic detection that found nothing once is not tried again in this
// process: each attempt may cost seconds (DHCP and DNS lookups).
std::atomic<bool> g_detectFailed{false};

// The script's or the detection's answer for url; nullopt when neither
// gave one.
std::optional<std::string> AutoProxy(const std::wstring& url, const wchar_t* scriptUrl, bool detect,
                                     const UrlTarget& target) {
  if (detect && scriptUrl == nullptr && g_detectFailed.load()) return std::nullopt;
  HINTERNET session = ::WinHttpOpen(L"VANTEL VPN", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) return std::nullopt;
  WINHTTP_AUTOPROXY_OPTIONS opts{};
  if (scriptUrl != nullptr) {
    opts.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    opts.lpszAutoConfigUrl = scriptUrl;
  }
  if (detect) {
    opts.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    opts.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  opts.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  std::optional<std::string> out;
  if (::WinHttpGetProxyForUrl(session, url.c_str(), &opts, &info)) {
    GlobalText proxy{info.lpszProxy}, bypass{info.lpszProxyBypass};
    out = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY
              ? ChooseProxy(proxy.str(), bypass.str(), target.scheme, target.host)
              : std::string();
  } else if (detect && scriptUrl == nullptr && ::GetLastError() == ERROR_WINHTTP_AUTODETECTION_FAILED) {
    g_detectFailed.store(true);
  }
  ::WinHttpCloseHandle(session);
  return out;
}

}  // namespace

std::optional<std::string> SystemProxyFor(const std::string& url) {
  const UrlTarget target = TargetOf(url);
  if (target.scheme != "http" && target.scheme != "https") return std::nullopt;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG cfg{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&cfg)) return std::string();  // none set: direct
  GlobalText script{cfg.lpszAutoConfigUrl}, proxy{cfg.lpszProxy}, bypass{cfg.lpszProxyBypass};
  if (cfg.fAutoDetect || script.p != nullptr) {
    if (auto p = AutoProxy(win::Widen(url), script.p, cfg.fAutoDetect != FALSE, target)) return p;
  }
  return ChooseProxy(proxy.str(), bypass.str(), target.scheme, target.host);
}

}  // namespace platform
