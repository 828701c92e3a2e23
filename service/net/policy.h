// The session policy: how the server asks the client to shape the machine's
// network for one session (tunnel address, gateway, split routes, DNS).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace service {

struct vpnPolicy {
  std::string VpnIP = "10.8.0.2";
  std::string Gateway = "10.8.0.1";
  std::vector<std::string> Routes;  // used only when RoutesSet
  bool RoutesSet = false;           // split mode
  std::vector<std::string> DNS;     // the first becomes the adapter's primary
  bool DNSSet = false;

  friend bool operator==(const vpnPolicy&, const vpnPolicy&) = default;
};

// Reads the policy block ("KEY=value" lines). Never fails: unknown lines are
// ignored, and values are kept exactly as written after the equals sign;
// they are checked where they are used.
vpnPolicy parsePolicy(std::string_view policy);

}  // namespace service
