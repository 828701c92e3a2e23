/*
 * Cuts text into trimmed, split or line-sized pieces, checks CIDR text and takes endpoints apart.
 * TrimSpace and Fields both rest on SpaceAt, which measures one white-space character in UTF-8;
 * TrimSpace also works back from the end through SpaceBefore. CheckCIDR leaves the address to
 * ParseIP and judges only the prefix length itself. The views handed back point into the caller's
 * text, so that text must outlive them.
 */
#include "service/net/netutil.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/gotext.h"
#include "service/net/netconfig.h"

namespace service {
namespace {

// Length of the white-space character at s[i], or 0 if there is none.
size_t SpaceAt(std::string_view s, size_t i) {
  // Unsigned, because a plain char may be negative for bytes from 0x80 up, and the range tests
  // below would then go wrong.
  const auto b = static_cast<uint8_t>(s[i]);
  if (b == ' ' || (b >= '\t' && b <= '\r')) return 1;
  if (b < 0x80) return 0;
  // A read past the end gives 0, which matches no continuation byte, so a sequence cut short by
  // the end of the text is not a space.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<uint8_t>(s[i + k]) : 0; };
  // U+0085, U+00A0
  if (b == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  // U+1680
  if (b == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (b == 0xE2) {
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if (at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
      return 3;
    }
    // U+205F
    if (at(1) == 0x81 && at(2) == 0x9F) return 3;
  }
  // U+3000
  if (b == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

// Length of the white-space character that ends at s[end-1], or 0.
size_t SpaceBefore(std::string_view s, size_t end) {
  // UTF-8 cannot be measured backwards directly, so each length is tried and counts only if the
  // character starting there ends exactly at end. For the bytes E3 80 80, lengths 1 and 2 land on
  // 0x80 and give 0; length 3 matches.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (SpaceAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    const size_t n = SpaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    const size_t n = SpaceBefore(s, e);
    // Keeps the end from crossing the start; e - b would otherwise wrap to a huge length.
    if (n == 0 || e - n < b) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = 0;
  bool in_field = false;
  while (i < s.size()) {
    const size_t n = SpaceAt(s, i);
    if (n > 0) {
      if (in_field) out.push_back(s.substr(start, i - start));
      in_field = false;
      i += n;
    } else {
      if (!in_field) start = i;
      in_field = true;
      ++i;
    }
  }
  // The last field has no white space after it to close it in the loop.
  if (in_field) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      // What follows the last line feed is a piece even when it is empty, so empty text gives one
      // empty piece.
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

base::Status CheckCIDR(std::string_view s) {
  auto bad = [&] { return base::Fail(fmt::format("invalid CIDR address: {}", s)); };
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) return bad();
  const std::string_view addr = s.substr(0, slash), len = s.substr(slash + 1);
  // An IPv4-mapped literal written in IPv6 form counts as IPv6 here.
  const bool v6_form = addr.find(':') != std::string_view::npos;
  if (!ParseIP(addr)) return bad();
  // Three digits at most keep bits below 1000, so it cannot overflow. A leading zero is refused
  // unless it is the whole number: /0 passes, /08 does not.
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return bad();
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return bad();
    bits = bits * 10 + (c - '0');
  }
  if (bits > (v6_form ? 128 : 32)) return bad();
  return {};
}

std::string HostPart(std::string_view endpoint) {
  if (!endpoint.empty() && endpoint.front() == '[') {
    const size_t close = endpoint.find(']');
    if (close == std::string_view::npos) return std::string(endpoint);
    const std::string_view rest = endpoint.substr(close + 1);
    // Only a single colon may follow the bracket: [::1]:443 gives ::1, while [::1]:4:3 comes back
    // whole. The port itself is not checked.
    if (rest.empty() || rest.front() != ':' || rest.find(':', 1) != std::string_view::npos) {
      return std::string(endpoint);
    }
    return std::string(endpoint.substr(1, close - 1));
  }
  // An empty port is accepted, so "host:" gives "host".
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::string(endpoint);
  const std::string_view host = endpoint.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::string(endpoint);  // bare IPv6, too many colons
  return std::string(host);
}

bool IsInterfaceIndex(std::string_view iface) {
  // Ten digits hold the largest 32-bit number, 4294967295. Only the length is bounded, so
  // 9999999999 passes too.
  return !iface.empty() && iface.size() <= 10 &&
         std::all_of(iface.begin(), iface.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string AdapterLabel(std::string_view iface) {
  if (IsInterfaceIndex(iface)) return fmt::format("{} (interface {})", base::Quote(std::string(kAdapterName)), iface);
  return base::Quote(std::string(iface));
}

}  // namespace service
