/*
 * Works out from text alone which proxy a request should use; nothing here asks the system or
 * keeps state. TargetOf cuts a URL down to a scheme and host of the kind that ChooseProxy takes.
 * ChooseProxy tests the bypass list first and then goes through the proxy list, filling three
 * slots that it ranks at the end.
 */
#include "platform/proxy.h"

#include <cctype>
#include <vector>

namespace platform {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The parts are views into s, whose text must outlive them; empty parts are dropped, so "a;;b"
// split at ';' gives two.
std::vector<std::string_view> Split(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    const size_t end = s.find_first_of(seps, i);
    const std::string_view part = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (!part.empty()) out.push_back(part);
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  return out;
}

// Whether text matches pattern, '*' standing for any run of characters.
bool Glob(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching restarts behind it: for
      // "*.corp" and "a.b.corp" mark moves from 0 to 3, where ".corp" fits the rest.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool Bypassed(std::string_view bypassList, const std::string& host) {
  for (std::string_view entry : Split(bypassList, "; ,\t\r\n")) {
    std::string e = Lower(entry);
    if (e == "<local>") {
      // The colon test keeps out IPv6 addresses, which may have no dot either.
      if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
      continue;
    }
    if (const size_t sep = e.find("://"); sep != std::string::npos) e.erase(0, sep + 3);
    if (Glob(e, host)) return true;
  }
  return false;
}

std::string WithScheme(std::string_view server, std::string_view scheme) {
  if (server.find("://") != std::string_view::npos) return std::string(server);
  return std::string(scheme) + "://" + std::string(server);
}

}  // namespace

std::string ChooseProxy(std::string_view proxyList, std::string_view bypassList, std::string_view scheme,
                        std::string_view host) {
  const std::string s = Lower(scheme);
  const std::string h = Lower(host);
  if (h.empty() || Bypassed(bypassList, h)) return "";
  std::string specific, general, socks;
  for (std::string_view entry : Split(proxyList, "; \t\r\n")) {
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (general.empty()) general = WithScheme(entry, "http");
      continue;
    }
    const std::string which = Lower(entry.substr(0, eq));
    const std::string_view server = entry.substr(eq + 1);
    if (server.empty()) continue;
    if (which == s && specific.empty()) specific = WithScheme(server, "http");
    if (which == "socks" && socks.empty()) socks = WithScheme(server, "socks4a");
  }
  if (!specific.empty()) return specific;
  if (!general.empty()) return general;
  return socks;
}

UrlTarget TargetOf(std::string_view url) {
  UrlTarget out;
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return out;
  out.scheme = Lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // Bracketed hosts are handled before the port is cut off, since they hold colons themselves: in
  // "[::1]:80" close is 4, and the 3 characters from 1 on are "::1".
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    out.host = Lower(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    return out;
  }
  out.host = Lower(rest.substr(0, rest.find(':')));
  return out;
}

}  // namespace platform
