/*
 * Turns policy text into a vpnPolicy in one pass over its lines, starting from the struct's
 * defaults. A known line overwrites an address, sets a flag or appends to a list, so the last
 * address wins and lists keep their order.
 */
#include "service/net/policy.h"

#include "service/net/netutil.h"

namespace service {
namespace {

bool TakeValue(std::string_view line, std::string_view key, std::string_view& value) {
  // substr stops at the end of a short line, so the comparison simply fails.
  if (line.substr(0, key.size()) != key) return false;
  value = line.substr(key.size());
  return true;
}

}  // namespace

vpnPolicy parsePolicy(std::string_view policy) {
  vpnPolicy p;
  if (policy.empty()) return p;
  for (std::string_view raw : SplitLines(TrimSpace(policy))) {
    const std::string_view line = TrimSpace(raw);
    std::string_view v;
    if (TakeValue(line, "VPN_IP=", v)) {
      p.VpnIP = v;
    } else if (TakeValue(line, "GATEWAY=", v)) {
      p.Gateway = v;
    } else if (line == "ROUTES_SET=1") {
      p.RoutesSet = true;
    } else if (TakeValue(line, "ROUTE=", v)) {
      p.Routes.emplace_back(v);
    } else if (line == "DNS_SET=1") {
      p.DNSSet = true;
    } else if (TakeValue(line, "DNS=", v)) {
      p.DNS.emplace_back(v);
    }
  }
  return p;
}

}  // namespace service
