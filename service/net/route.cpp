#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/gotext.h"
#include "base/log.h"
#include "service/net/netconfig.h"
#include "service/net/netutil.h"
#include "service/net/undo_journal.h"

namespace service {
namespace {

const std::string kRoute = "route";
const std::string kNetsh = "netsh";

std::string Trimmed(const std::string& s) { return std::string(TrimSpace(s)); }

}  // namespace

NetConfig::NetConfig(std::shared_ptr<base::ProcessRunner> runner, Resolver resolve)
    : runner_(std::move(runner)), resolve_(BoundedResolver(std::move(resolve), kResolveLimit)) {}

Resolver BoundedResolver(Resolver resolve, std::chrono::milliseconds limit) {
  return [resolve = std::move(resolve), limit](const std::string& host) -> base::Result<std::vector<std::string>> {
    struct Lookup {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<base::Result<std::vector<std::string>>> answer;  // guarded by mu
    };
    // The lookup runs on a task of its own and keeps its record alive, so a
    // late answer after the limit lands nowhere harmful.
    auto lookup = std::make_shared<Lookup>();
    try {
      std::thread([lookup, resolve, host] {
        auto a = resolve(host);
        std::lock_guard lock(lookup->mu);
        lookup->answer = std::move(a);
        lookup->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      return base::Fail(fmt::format("lookup {}: {}", host, e.what()));
    }
    std::unique_lock lock(lookup->mu);
    if (!lookup->cv.wait_for(lock, limit, [&] { return lookup->answer.has_value(); })) {
      return base::Fail(base::Error::Wrap(fmt::format("lookup {}", host), base::ErrTimeout()));
    }
    return std::move(*lookup->answer);
  };
}

NetConfig NetConfig::System() {
  // The system runner lives for the whole process; nothing to release.
  NetConfig net(std::shared_ptr<base::ProcessRunner>(&base::SystemRunner(), [](base::ProcessRunner*) {}));
  net.setDNSLister(SystemDNSLister());
  return net;
}

std::optional<std::string> parseDefaultGateway(std::string_view routePrint) {
  const auto isIPv4 = [](std::string_view f) {
    const auto ip = ParseIP(f);
    return ip && ip->is4 && f.find(':') == std::string_view::npos;
  };
  for (std::string_view line : SplitLines(routePrint)) {
    const auto f = Fields(line);
    // Destination, netmask, gateway, interface, metric. The persistent-routes
    // listing has no interface column and never counts.
    if (f.size() < 5 || f[0] != "0.0.0.0" || f[1] != "0.0.0.0") continue;
    const std::string_view metric = f.back(), iface = f[f.size() - 2];
    if (metric.find_first_not_of("0123456789") != std::string_view::npos || !isIPv4(iface)) continue;
    // A default route on the link itself shows "On-link" (translated, maybe
    // in several words, on other languages' systems) as its gateway. Routes
    // through it go on that interface, named by its address: for route, a
    // gateway that is an interface's own address means "on this link".
    if (f.size() == 5 && isIPv4(f[2])) return std::string(f[2]);
    return std::string(iface);
  }
  return std::nullopt;
}

base::Result<std::string> NetConfig::SaveDefaultRoute() {
  base::RunOutput out = runner_->Collected(kRoute, {"print", "0.0.0.0"});
  if (!out.status) return base::Fail(base::Error::Wrap("route print", out.status.error()));
  if (auto gw = parseDefaultGateway(out.output)) return *gw;
  return base::Fail("default route not found");
}

std::vector<DefaultRoute> parseDefaultRoutes(std::string_view showRoute) {
  std::vector<DefaultRoute> out;
  const auto numeric = [](std::string_view f) {
    return !f.empty() && f.size() <= 10 && f.find_first_not_of("0123456789") == std::string_view::npos;
  };
  for (std::string_view line : SplitLines(showRoute)) {
    const auto f = Fields(line);
    // Publish, Type, Met, Prefix, Idx, Gateway/Interface Name (a name may
    // hold spaces: only its first word is looked at).
    if (f.size() < 6 || f[3] != "0.0.0.0/0" || !numeric(f[2]) || !numeric(f[4])) continue;
    auto gw = ParseIP(f[5]);
    out.push_back(DefaultRoute{gw && gw->is4 ? gw->String() : "0.0.0.0", std::string(f[4]), std::string(f[2])});
  }
  return out;
}

base::Result<std::vector<DefaultRoute>> NetConfig::SaveDefaultRoutes() {
  base::RunOutput out = runner_->Collected(kNetsh, {"interface", "ipv4", "show", "route"});
  if (!out.status) return base::Fail(base::Error::Wrap("netsh show route", out.status.error()));
  auto routes = parseDefaultRoutes(out.output);
  if (routes.empty()) return base::Fail("netsh show route: no default route listed");
  return routes;
}

void NetConfig::runIgnored(const std::string& program, const std::vector<std::string>& args) {
  try {
    (void)runner_->Ignored(program, args);
  } catch (const std::exception& e) {
    base::Logf("[vantelsvc] warn: {} {}: {}", program, fmt::join(args, " "), e.what());
  } catch (...) {
    base::Logf("[vantelsvc] warn: {} {}: unknown fault", program, fmt::join(args, " "));
  }
}

base::Status NetConfig::record(const UndoRecord& r) {
  if (!journal_) return {};
  if (auto st = journal_->Add(r); !st) {
    return base::Fail(base::Error::WithCause(fmt::format("undo journal: {}", st.error()), ErrUndoJournal()));
  }
  return {};
}

const base::Error& ErrUndoJournal() {
  static const base::Error err = base::Error::New("undo journal");
  return err;
}

void NetConfig::undone(const UndoRecord& r) {
  if (journal_) journal_->Done(r);
}

base::Status NetConfig::OpenJournal() {
  if (!journal_) return {};
  return journal_->Open();
}

void NetConfig::ReleaseJournal() {
  if (journal_) journal_->ReleaseIfEmpty();
}

base::Result<std::vector<std::string>> NetConfig::resolveServerIPs(const std::string& host) {
  if (auto ip = ParseIP(host)) {
    if (ip->is4) return std::vector<std::string>{ip->String()};
    return std::vector<std::string>{};
  }
  auto addrs = resolve_(host);
  if (!addrs) return base::Fail(addrs.error());
  std::vector<std::string> out;
  for (const std::string& a : *addrs) {
    if (auto ip = ParseIP(a); ip && ip->is4) out.push_back(ip->String());
  }
  return out;
}

base::Result<std::vector<HostRoute>> NetConfig::AddServerHostRoute(const std::string& serverHost,
                                                                   const std::string& origGateway,
                                                                   const std::string& connectedIP) {
  const std::string host = HostPart(serverHost);
  std::vector<std::string> ips;
  auto pinned = ParseIP(connectedIP);
  if (pinned && pinned->is4) ips.push_back(pinned->String());
  auto resolved = resolveServerIPs(host);
  if (!resolved) {
    if (ips.empty()) return base::Fail(base::Error::Wrap(fmt::format("resolve {}", host), resolved.error()));
    base::Logf("[vantelsvc] route: resolve {}: {} (keeping the connected address {})", host, resolved.error(),
               ips.front());
  } else {
    const bool havePin = !ips.empty();
    for (std::string& ip : *resolved) {
      // The connected address is pinned once, not twice.
      if (!havePin || ip != ips.front()) ips.push_back(std::move(ip));
    }
  }
  if (ips.empty()) return base::Fail(fmt::format("no IPv4 addresses for {}", host));
  std::vector<HostRoute> added;
  for (const std::string& ip : ips) {
    const HostRoute route{ip + "/32", origGateway, ""};
    if (auto st = record(UndoRecord::Lan(route)); !st) {
      // Not on disk, not made: what this call added goes again.
      DelLanRoutes(added);
      return base::Fail(st.error());
    }
    base::RunOutput out = runner_->Collected(kRoute, {"add", ip, "mask", "255.255.255.255", origGateway});
    if (!out.status) {
      undone(UndoRecord::Lan(route));
      base::Logf("[vantelsvc] route: add {}/32 via {}: {} ({})", ip, origGateway, out.status.error(),
                 Trimmed(out.output));
      continue;
    }
    base::Logf("[vantelsvc] route: add {}/32 via {}", ip, origGateway);
    added.push_back(route);
  }
  if (added.empty()) {
    return base::Fail(fmt::format("failed to add any server host route (resolved {} IP(s))", ips.size()));
  }
  return added;
}

base::Result<std::vector<HostRoute>> NetConfig::SetDefaultRouteTUN(const std::string& tunGateway,
                                                                   const std::string& iface) {
  // Two halves of the IPv4 space beat every default route, whatever its
  // metric, and vanish with the adapter: the machine's own default routes
  // are never touched, so they work again the moment the tunnel goes, on
  // whatever network the machine is by then.
  std::vector<HostRoute> added;
  for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/1"}) {
    const HostRoute route{prefix, tunGateway, iface};
    if (auto st = record(UndoRecord::Tun(route)); !st) {
      DelTunRoutes(added);
      return base::Fail(st.error());
    }
    base::RunOutput out;
    try {
      out = runner_->Collected(kNetsh, {"interface", "ipv4", "add", "route", std::string("prefix=") + prefix,
                                        "interface=" + iface, "nexthop=" + tunGateway, "metric=1", "store=active"});
    } catch (const std::exception& e) {
      out.status = base::Fail(e.what());
    }
    if (!out.status) {
      undone(UndoRecord::Tun(route));
      DelTunRoutes(added);
      return base::Fail(base::Error::WithCause(fmt::format("netsh add default via {} on {}: {} ({})", tunGateway,
                                                           AdapterLabel(iface), out.status.error(),
                                                           Trimmed(out.output)),
                                               out.status.error()));
    }
    base::Logf("[vantelsvc] route: add {} via {} on {}", prefix, tunGateway, AdapterLabel(iface));
    added.push_back(route);
  }
  return added;
}

base::Result<std::vector<HostRoute>> NetConfig::BlockIPv6(const std::string& adapterName) {
  std::vector<HostRoute> added;
  // The default route and all global unicast space: the second stays in
  // force should something add a more specific default of its own. Both
  // or neither: with one missing, IPv6 would go around the tunnel.
  for (const char* prefix : {"::/0", "2000::/3"}) {
    const HostRoute route{prefix, "", adapterName};
    if (auto st = record(UndoRecord::Tun(route)); !st) {
      DelTunRoutes(added);
      return base::Fail(st.error());
    }
    base::RunOutput out;
    try {
      out = runner_->Collected(kNetsh, {"interface", "ipv6", "add", "route", std::string("prefix=") + prefix,
                                        "interface=" + adapterName, "metric=1", "store=active"});
    } catch (const std::exception& e) {
      out.status = base::Fail(e.what());
    }
    if (!out.status) {
      undone(UndoRecord::Tun(route));
      DelTunRoutes(added);
      return base::Fail(base::Error::WithCause(fmt::format("netsh block IPv6 {} on {}: {} ({})", prefix,
                                                           AdapterLabel(adapterName), out.status.error(),
                                                           Trimmed(out.output)),
                                               out.status.error()));
    }
    base::Logf("[vantelsvc] route: IPv6 {} on {} (blocked while the tunnel is up)", prefix, AdapterLabel(adapterName));
    added.push_back(route);
  }
  return added;
}

base::Result<std::vector<HostRoute>> NetConfig::AddSplitRoutes(const std::vector<std::string>& cidrs,
                                                               const std::string& tunGateway,
                                                               const std::string& iface) {
  std::vector<HostRoute> added;
  for (const std::string& cidr : cidrs) {
    if (auto ok = CheckCIDR(cidr); !ok) {
      base::Logf("[vantelsvc] route: bad CIDR {}: {}", base::Quote(cidr), ok.error());
      continue;
    }
    // The text goes to netsh as received, not normalised.
    const HostRoute route{cidr, tunGateway, iface};
    if (auto st = record(UndoRecord::Tun(route)); !st) {
      DelTunRoutes(added);
      return base::Fail(st.error());
    }
    base::RunOutput out = runner_->Collected(kNetsh, {"interface", "ipv4", "add", "route", "prefix=" + cidr,
                                                      "interface=" + iface, "nexthop=" + tunGateway, "metric=1",
                                                      "store=active"});
    if (!out.status) {
      undone(UndoRecord::Tun(route));
      base::Logf("[vantelsvc] route: add {} via {} on {}: {} ({})", cidr, tunGateway, AdapterLabel(iface),
                 out.status.error(), Trimmed(out.output));
      continue;
    }
    base::Logf("[vantelsvc] route: add {} via {} on {}", cidr, tunGateway, AdapterLabel(iface));
    added.push_back(route);
  }
  return added;
}

namespace {

// A metric route add takes (1 to 9999): a DHCP gateway's saved metric is
// often 0, which it refuses.
std::string routeMetric(const std::string& m) {
  unsigned long v = 0;
  if (m.empty() || m.size() > 9 || m.find_first_not_of("0123456789") != std::string::npos) return "1";
  v = std::stoul(m);
  if (v < 1) return "1";
  if (v > 9999) return "9999";
  return std::to_string(v);
}

// A delete that found nothing to delete has nothing left to undo either
// (the route went with its adapter, a reboot or the user).
bool notFound(const std::string& output) { return output.find("Element not found") != std::string::npos; }

}  // namespace

base::RunOutput NetConfig::runCollected(const std::string& program, const std::vector<std::string>& args) {
  base::RunOutput out;
  try {
    out = runner_->Collected(program, args);
  } catch (const std::exception& e) {
    out.status = base::Fail(e.what());
  } catch (...) {
    out.status = base::Fail("unknown fault");
  }
  return out;
}

base::Status NetConfig::RestoreDeletedDefaults(const std::string& origGateway, const std::vector<DefaultRoute>& saved) {
  if (origGateway.empty() && saved.empty()) return {};
  // A default route that is there now (the network the machine is on, or
  // the one a reboot brought) is never replaced by one remembered from
  // before: only a machine left without any gets them back.
  base::RunOutput print = runCollected(kRoute, {"print", "0.0.0.0"});
  if (!print.status) return base::Fail(base::Error::Wrap("route print", print.status.error()));
  if (auto gw = parseDefaultGateway(print.output)) {
    base::Logf("[vantelsvc] route: a default route via {} is in place; the one via {} is not put back", *gw,
               saved.empty() ? origGateway : saved.front().Gateway);
    return {};
  }
  if (saved.empty()) {
    base::RunOutput out = runCollected(kRoute, {"add", "0.0.0.0", "mask", "0.0.0.0", origGateway});
    if (!out.status) {
      base::Logf("[vantelsvc] route: restore default via {}: {} ({})", origGateway, out.status.error(),
                 Trimmed(out.output));
      return base::Fail(fmt::format("restore default via {}: {} ({})", origGateway, out.status.error(),
                                    Trimmed(out.output)));
    }
    base::Logf("[vantelsvc] route: restore default via {}", origGateway);
    return {};
  }
  // Each route as it was: a second uplink and the original metrics come
  // back. One failure does not keep the others back.
  std::vector<std::string> failed;
  for (const DefaultRoute& r : saved) {
    const std::string metric = routeMetric(r.Metric);
    base::RunOutput out =
        runCollected(kRoute, {"add", "0.0.0.0", "mask", "0.0.0.0", r.Gateway, "metric", metric, "if", r.IfIndex});
    if (!out.status) {
      base::Logf("[vantelsvc] route: restore default via {} (if {} metric {}): {} ({})", r.Gateway, r.IfIndex, metric,
                 out.status.error(), Trimmed(out.output));
      failed.push_back(fmt::format("restore default via {} (if {} metric {}): {} ({})", r.Gateway, r.IfIndex, metric,
                                   out.status.error(), Trimmed(out.output)));
      continue;
    }
    base::Logf("[vantelsvc] route: restore default via {} (if {} metric {})", r.Gateway, r.IfIndex, metric);
  }
  if (!failed.empty()) return base::Fail(fmt::format("{}", fmt::join(failed, "; ")));
  return {};
}

base::Status NetConfig::DelTunRoute(const HostRoute& r) {
  if (r.Interface.empty()) return {};
  base::RunOutput out;
  // The IPv6 block's routes are the only ones on the adapter without a
  // next hop; a policy route is deleted as it was added, through ipv4.
  // Either way by prefix, interface and next hop: nobody else's route.
  if (r.Nexthop.empty() && r.Prefix.find(':') != std::string::npos) {
    out = runCollected(kNetsh, {"interface", "ipv6", "delete", "route", "prefix=" + r.Prefix,
                                "interface=" + r.Interface, "store=active"});
  } else {
    out = runCollected(kNetsh, {"interface", "ipv4", "delete", "route", "prefix=" + r.Prefix,
                                "interface=" + r.Interface, "nexthop=" + r.Nexthop, "store=active"});
  }
  if (!out.status && !notFound(out.output)) {
    base::Logf("[vantelsvc] route: delete {} on {}: {} ({})", r.Prefix, AdapterLabel(r.Interface), out.status.error(),
               Trimmed(out.output));
    return base::Fail(fmt::format("delete {} on {}: {} ({})", r.Prefix, AdapterLabel(r.Interface),
                                  out.status.error(), Trimmed(out.output)));
  }
  undone(UndoRecord::Tun(r));
  return {};
}

base::Status NetConfig::DelLanRoute(const HostRoute& r) {
  if (!r.Interface.empty()) return {};
  const size_t slash = r.Prefix.find('/');
  const std::string addr = (slash == std::string::npos || slash == 0) ? r.Prefix : r.Prefix.substr(0, slash);
  // With its gateway: a route the user has since added to the same
  // address through another gateway stays.
  std::vector<std::string> args = {"delete", addr, "mask", "255.255.255.255"};
  if (!r.Nexthop.empty()) args.push_back(r.Nexthop);
  base::RunOutput out = runCollected(kRoute, args);
  if (!out.status && !notFound(out.output)) {
    base::Logf("[vantelsvc] route: delete {} via {}: {} ({})", r.Prefix, r.Nexthop, out.status.error(),
               Trimmed(out.output));
    return base::Fail(fmt::format("delete {} via {}: {} ({})", r.Prefix, r.Nexthop, out.status.error(),
                                  Trimmed(out.output)));
  }
  undone(UndoRecord::Lan(r));
  return {};
}

void NetConfig::DelTunRoutes(const std::vector<HostRoute>& routes) {
  // A route that could not be deleted keeps its journal record, for a repair.
  for (const HostRoute& r : routes) (void)DelTunRoute(r);
}

void NetConfig::DelLanRoutes(const std::vector<HostRoute>& routes) {
  for (const HostRoute& r : routes) (void)DelLanRoute(r);
}

}  // namespace service
