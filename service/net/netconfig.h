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

class UndoJournal;
struct UndoRecord;

// The adapter's name. Route, DNS and profile commands name the adapter by
// its interface index once it has one ("iface" below: an index, or this
// name where none is known).
inline constexpr std::string_view kAdapterName = "VANTEL VPN";

struct HostRoute {
  std::string Prefix;     // "a.b.c.d/32", a policy route's text, or a half of the IPv4 space ("0.0.0.0/1")
  std::string Nexthop;    // the gateway the route points to
  std::string Interface;  // empty: through the physical gateway (route); else the adapter (netsh)

  friend bool operator==(const HostRoute&, const HostRoute&) = default;
};

// One IPv4 default route as the machine had it before the tunnel: its
// gateway ("0.0.0.0" for a route on the link), the index of its interface
// and its own route metric, so that it can be put back exactly.
struct DefaultRoute {
  std::string Gateway;
  std::string IfIndex;
  std::string Metric;

  friend bool operator==(const DefaultRoute&, const DefaultRoute&) = default;
};

// Every IPv4 default route in "netsh interface ipv4 show route" output, in
// its order: lines whose prefix field is "0.0.0.0/0" with a numeric metric
// and interface index.
std::vector<DefaultRoute> parseDefaultRoutes(std::string_view showRoute);

// The cause of every failure to write a change's record before the change
// ("undo journal: ..."): the change was not made, and the connect fails.
const base::Error& ErrUndoJournal();

// Resolves a host name to all its addresses as text, in the resolver's
// order (IPv4 and IPv6 alike).
using Resolver = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;
base::Result<std::vector<std::string>> SystemResolve(const std::string& host);

// resolve, bounded: a lookup that has not answered within limit fails with
// "lookup %s: i/o timeout" (it finishes alone on a task of its own).
Resolver BoundedResolver(Resolver resolve, std::chrono::milliseconds limit);

// The bound of the server host lookup: the dial's connect limit.
inline constexpr std::chrono::milliseconds kResolveLimit{10'000};

// The gateway of the first active default route in "route print" output
// (a line of at least five fields starting "0.0.0.0 0.0.0.0" and ending with
// the interface's address and the metric), if any. For a default route on
// the link itself (gateway "On-link", or its translation) the interface's
// address, which route takes as "on that interface, no gateway".
std::optional<std::string> parseDefaultGateway(std::string_view routePrint);

// The usable system DNS servers from the PowerShell query's output: IPv4
// only (IPv4-mapped counts), no loopback or link-local, first of repeats.
std::vector<std::string> parseDNSServers(std::string_view output);

// The system's IPv4 DNS servers, one a line, every adapter's in the
// system's adapter order, as the PowerShell query prints them.
using DNSLister = std::function<base::Result<std::string>()>;
// The platform's direct reading of that list (Windows: the adapters' own
// records, without starting PowerShell); empty where the query is run.
DNSLister SystemDNSLister();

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
  // Every default route with its interface and metric; an error when the
  // listing cannot be had (the caller then falls back to the gateway).
  base::Result<std::vector<DefaultRoute>> SaveDefaultRoutes();
  base::Result<std::vector<std::string>> resolveServerIPs(const std::string& host);
  // connectedIP, when not empty, is the address the live connection uses:
  // it is pinned first, so the tunnel's own flow stays outside the tunnel
  // whatever a second lookup answers; a failed lookup then only logs.
  base::Result<std::vector<HostRoute>> AddServerHostRoute(const std::string& serverHost,
                                                          const std::string& origGateway,
                                                          const std::string& connectedIP = "");
  // Full-tunnel mode: 0.0.0.0/1 and 128.0.0.0/1 on the adapter (metric 1),
  // beating every default route without touching one. Both or an error
  // (and neither left).
  base::Result<std::vector<HostRoute>> SetDefaultRouteTUN(const std::string& tunGateway,
                                                          const std::string& iface = std::string(kAdapterName));
  // Full-tunnel mode: IPv6 to anywhere but the local links goes into the
  // adapter (which carries IPv4 only) instead of around the tunnel: ::/0
  // and 2000::/3 on the adapter with a metric that wins. Both or an error
  // (and neither left).
  base::Result<std::vector<HostRoute>> BlockIPv6(const std::string& adapterName);
  // Fails only when the journal refuses a record (what the call added is
  // then deleted again); a route netsh refuses is logged and left out.
  base::Result<std::vector<HostRoute>> AddSplitRoutes(const std::vector<std::string>& cidrs,
                                                      const std::string& tunGateway,
                                                      const std::string& iface = std::string(kAdapterName));
  // For journals of a time when full tunnel deleted the default routes:
  // puts back every saved default route (gateway, interface, a metric
  // route add accepts; with none saved, one through origGateway), but only
  // when the machine has no default route at all now.
  base::Status RestoreDeletedDefaults(const std::string& origGateway, const std::vector<DefaultRoute>& saved = {});
  // Deletes one route by prefix, gateway and interface; one already gone
  // counts as deleted. Its journal record is crossed out only on success.
  base::Status DelTunRoute(const HostRoute& r);
  base::Status DelLanRoute(const HostRoute& r);
  // Each of the list, failures logged.
  void DelTunRoutes(const std::vector<HostRoute>& routes);
  void DelLanRoutes(const std::vector<HostRoute>& routes);

  // DNS and network profile.
  std::vector<std::string> GetSystemDNSServers();
  // Reads the system's DNS servers through lister instead of the PowerShell
  // query (System() sets the platform's where it has one).
  void setDNSLister(DNSLister lister) { dnsLister_ = std::move(lister); }
  // Fails only when the journal refuses a record (what the call added is
  // then deleted again).
  base::Result<std::vector<HostRoute>> AddDNSRoutesVia(const std::string& origGateway);
  base::Status SetAdapterDNS(const std::string& adapterName, const std::vector<std::string>& dnsServers);
  // Failure: the command failed (not merely found no adapter).
  base::Status ClearAdapterDNS(const std::string& adapterName);
  // Starts the background task and returns at once; never awaited. Fails
  // only when the journal refuses the record (nothing is run then).
  base::Status MarkConnectionPrivate(const std::string& adapterName);
  // The adapter is closed: what went with it (its profile) leaves the journal.
  void AdapterClosed(const std::string& adapterName);

  // Every change is written to the journal before it is made and crossed
  // out when undone. Without one (tests, a repair run) nothing is written.
  void setJournal(std::shared_ptr<UndoJournal> journal) { journal_ = std::move(journal); }
  // Opens the journal ahead of the first change; an error means no change
  // may be made. Without a journal: success.
  base::Status OpenJournal();
  // Removes the journal file when nothing in it is left to undo.
  void ReleaseJournal();

  // The pause between the profile task's attempts (two seconds; tests
  // shorten it).
  void setProfileRetryDelay(std::chrono::milliseconds d) { profileRetryDelay_ = d; }

 private:
  std::shared_ptr<base::ProcessRunner> runner_;
  Resolver resolve_;
  std::chrono::milliseconds profileRetryDelay_{2000};
  std::shared_ptr<UndoJournal> journal_;
  DNSLister dnsLister_;

  // Journal steps; no-ops without a journal. A change whose record() fails
  // ("undo journal: ...") must not be made.
  base::Status record(const UndoRecord& r);
  void undone(const UndoRecord& r);

  // Runs a command whose outcome the caller does not look at (deletions,
  // teardown): a runner that throws is logged and the caller goes on.
  void runIgnored(const std::string& program, const std::vector<std::string>& args);
  // Runs a collected command; a runner that throws is a failed command.
  base::RunOutput runCollected(const std::string& program, const std::vector<std::string>& args);
};

}  // namespace service
