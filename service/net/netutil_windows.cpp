// The system's address parsing and name resolution on Windows (Winsock).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "service/net/netconfig.h"
#include "service/net/netutil.h"

namespace service {
namespace {

// Winsock must be started once per process before name resolution.
void StartWinsock() {
  // A local static is initialised once even when several threads arrive together; the others wait
  // until WSAStartup has returned, then go on to their lookup.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

}  // namespace

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is4) {
    ::inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IPAddr> ParseIP(std::string_view s) {
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN || s.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(s);
  IPAddr ip;
  if (::inet_pton(AF_INET, text.c_str(), ip.bytes.data() + 12) == 1) {
    ip.bytes[10] = ip.bytes[11] = 0xFF;
    ip.is4 = true;
    return ip;
  }
  if (::inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    ip.is4 = std::equal(kMapped, kMapped + 12, ip.bytes.begin());
    return ip;
  }
  return std::nullopt;
}

base::Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  StartWinsock();
  auto fail = [&](std::string_view why) { return base::Fail(fmt::format("lookup {}: {}", host, why)); };
  // c_str() would end at an embedded zero byte, and a shorter name than the caller gave would be
  // looked up.
  if (host.find('\0') != std::string::npos) return fail("no such host");
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return fail(rc == WSAHOST_NOT_FOUND ? "no such host" : fmt::format("error {}", rc));
  std::vector<std::string> out;
  for (const struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[NI_MAXHOST];
    // NI_NUMERICHOST writes the address itself as text, with no reverse lookup. An entry that
    // cannot be converted is left out, so a successful lookup may still return an empty list.
    if (::getnameinfo(ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen), buf, sizeof buf, nullptr, 0,
                      NI_NUMERICHOST) == 0) {
      out.emplace_back(buf);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

DNSLister SystemDNSLister() {
  return []() -> base::Result<std::string> {
    // Every adapter, in the system's order, as Get-DnsClientServerAddress
    // lists them; the filtering is parseDNSServers' as for its output.
    constexpr ULONG kFlags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                             GAA_FLAG_SKIP_FRIENDLY_NAME;
    std::vector<unsigned char> buf(16 * 1024);
    // Starts as an overflow so that the loop makes its first call.
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The list may grow between the sizing call and the next.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
      ULONG size = static_cast<ULONG>(buf.size());
      rc = ::GetAdaptersAddresses(AF_INET, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()),
                                  &size);
      // On overflow size holds the bytes needed, and the extra 4096 leave room for growth: a need
      // of 20000 gives a buffer of 24096. If the fourth call overflows as well, the code stays in
      // rc and is returned as an error below.
      if (rc == ERROR_BUFFER_OVERFLOW) buf.resize(size + 4096);
    }
    // Having no adapter data is an empty list, not a failure.
    if (rc == ERROR_NO_DATA) return std::string();
    if (rc != NO_ERROR) return base::Fail(fmt::format("GetAdaptersAddresses: error {}", rc));
    std::string out;
    // The entries and the addresses they point to lie inside buf, which goes when the lambda
    // returns, so the text is copied into out.
    for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
      for (const IP_ADAPTER_DNS_SERVER_ADDRESS* d = a->FirstDnsServerAddress; d != nullptr; d = d->Next) {
        const sockaddr* sa = d->Address.lpSockaddr;
        if (sa == nullptr || sa->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text) != nullptr) {
          out += text;
          out += '\n';
        }
      }
    }
    return out;
  };
}

}  // namespace service

namespace service {

std::string BootId() {
  // The boot time, from the milliseconds since boot (sleep included); the
  // journal compares it with a tolerance for clock corrections.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // The 64-bit count does not wrap after 49.7 days as the 32-bit one does. Both times are cut to
  // whole seconds, so two calls within one boot can differ by a second: at 1000 with 400900 ms up
  // the result is 600.
  const int64_t up = static_cast<int64_t>(::GetTickCount64() / 1000);
  return std::to_string(now - up);
}

}  // namespace service
