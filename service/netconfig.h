// Routes, DNS and network profile: every change to the machine's network
// settings, made by running the system programs route, netsh and powershell
// through the process runner, one command at a time. Each route that is
// added comes back as a HostRoute record so that the teardown removes
// exactly what was added.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace service {

// The adapter's name, shared by the adapter, route, DNS and profile commands.
inline constexpr std::string_view kAdapterName = "VANTEL VPN";

struct HostRoute {
  std::string Prefix;     // "a.b.c.d/32", a policy route's text, or "0.0.0.0/0"
  std::string Nexthop;    // the gateway the route points to
  std::string Interface;  // empty: through the physical gateway (route); else the adapter (netsh)

  friend bool operator==(const HostRoute&, const HostRoute&) = default;
};

// Resolves a host name to all its addresses as text, in the resolver's
// order (IPv4 and IPv6 alike).
using Resolver = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;
base::Result<std::vector<std::string>> SystemResolve(const std::string& host);

// The gateway of the first active default route in "route print" output
// (a line of at least five fields starting "0.0.0.0 0.0.0.0"), if any.
std::optional<std::string> parseDefaultGateway(std::string_view routePrint);

// The usable system DNS servers from the PowerShell query's output: IPv4
// only (IPv4-mapped counts), no loopback or link-local, first of repeats.
std::vector<std::string> parseDNSServers(std::string_view output);

// Stateless apart from its tools; one instance may serve the whole process.
class NetConfig {
 public:
  // The runner is shared with the background profile task, which may
  // outlive this object.
  explicit NetConfig(std::shared_ptr<base::ProcessRunner> runner, Resolver resolve = SystemResolve);
  // Real processes and the system resolver.
  static NetConfig System();

  // Routes.
  base::Result<std::string> SaveDefaultRoute();
  base::Result<std::vector<std::string>> resolveServerIPs(const std::string& host);
  base::Result<std::vector<HostRoute>> AddServerHostRoute(const std::string& serverHost,
                                                          const std::string& origGateway);
  base::Result<HostRoute> SetDefaultRouteTUN(const std::string& tunGateway);
  std::vector<HostRoute> AddSplitRoutes(const std::vector<std::string>& cidrs, const std::string& tunGateway);
  void RestoreDefaultRoute(const std::string& origGateway);
  void DelTunRoutes(const std::vector<HostRoute>& routes);
  void DelLanRoutes(const std::vector<HostRoute>& routes);

  // DNS and network profile.
  std::vector<std::string> GetSystemDNSServers();
  std::vector<HostRoute> AddDNSRoutesVia(const std::string& origGateway);
  base::Status SetAdapterDNS(const std::string& adapterName, const std::vector<std::string>& dnsServers);
  void ClearAdapterDNS(const std::string& adapterName);
  // Starts the background task and returns at once; never awaited.
  void MarkConnectionPrivate(const std::string& adapterName);

  // The pause between the profile task's attempts (two seconds; tests
  // shorten it).
  void setProfileRetryDelay(std::chrono::milliseconds d) { profileRetryDelay_ = d; }

 private:
  std::shared_ptr<base::ProcessRunner> runner_;
  Resolver resolve_;
  std::chrono::milliseconds profileRetryDelay_{2000};
};

}  // namespace service
