// The system's address parsing and name resolution on POSIX.
#include <algorithm>
#include <fstream>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "service/net/netconfig.h"
#include "service/net/netutil.h"

namespace service {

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
  // inet_pton needs a terminated string; a literal is never this long, and
  // an embedded zero byte must not cut the text short.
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
  auto fail = [&](std::string_view why) { return base::Fail(fmt::format("lookup {}: {}", host, why)); };
  if (host.find('\0') != std::string::npos) return fail("no such host");
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  struct addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return fail(rc == EAI_NONAME ? "no such host" : gai_strerror(rc));
  std::vector<std::string> out;
  for (const struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[NI_MAXHOST];
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0) {
      out.emplace_back(buf);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

// The PowerShell stand-in answers here (tools/winnet).
DNSLister SystemDNSLister() { return {}; }

}  // namespace service

namespace service {

std::string BootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return std::string(TrimSpace(id));
}

}  // namespace service
