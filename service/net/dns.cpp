/*
 * Finds the system's IPv4 DNS servers, keeps them reachable through the original gateway, and sets
 * or clears the servers and network category of an adapter. The server list comes from the
 * platform lister if one is set, else from a PowerShell query, and both pass through the same
 * filter. Routes, servers and category are recorded in the undo journal before the command that
 * changes them runs, and a refused record stops the change. Failures past the essential step are
 * logged and passed over, so one bad server does not cost the others.
 */
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/log.h"
#include "service/net/netconfig.h"
#include "service/net/netutil.h"
#include "service/net/undo_journal.h"

namespace service {
namespace {

const std::string kPowershell = "powershell";
const std::string kNetsh = "netsh";
const std::string kRoute = "route";

constexpr const char* kDNSQuery =
    "Get-DnsClientServerAddress -AddressFamily IPv4 | ForEach-Object { $_.ServerAddresses } | Where-Object { $_ }";

// With the default delay of two seconds, five attempts have four pauses between them, so the task
// waits 8 seconds at most besides the runs themselves.
constexpr int kProfileAttempts = 5;

// The adapter for Set-NetConnectionProfile: by index when the caller has
// one (digits only), else by alias, quoted for PowerShell.
std::string profileTarget(const std::string& iface) {
  if (IsInterfaceIndex(iface)) return "-InterfaceIndex " + iface;
  std::string quoted = "'";
  // Inside single quotes PowerShell reads two quotes as one literal quote, so it's becomes
  // 'it''s'. Undoubled, the quote would end the string early.
  for (char c : iface) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted.insert(0, "-InterfaceAlias ") + "'";
}

}  // namespace

std::vector<std::string> parseDNSServers(std::string_view output) {
  std::vector<std::string> out;
  for (std::string_view line : SplitLines(output)) {
    const auto ip = ParseIP(TrimSpace(line));
    if (!ip || !ip->is4) continue;
    const uint8_t a = ip->bytes[12], b = ip->bytes[13];
    if (a == 127) continue;              // loopback 127.0.0.0/8
    if (a == 169 && b == 254) continue;  // link-local 169.254.0.0/16
    std::string text = ip->String();
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

// A failed listing is logged and gives an empty list, so a caller cannot tell it from a system
// without servers.
std::vector<std::string> NetConfig::GetSystemDNSServers() {
  if (dnsLister_) {
    auto listed = dnsLister_();
    if (!listed) {
      base::Logf("[vantelsvc] dns: enumerate failed: {}", listed.error());
      return {};
    }
    return parseDNSServers(*listed);
  }
  base::RunOutput out = runner_->StdoutOnly(kPowershell, {"-NoProfile", "-Command", kDNSQuery});
  if (!out.status) {
    base::Logf("[vantelsvc] dns: enumerate failed: {}", out.status.error());
    return {};
  }
  return parseDNSServers(out.output);
}

// A /32 is more specific than the two /1 halves of the full tunnel, so traffic to these servers
// keeps using origGateway. The result holds only the routes whose command succeeded.
base::Result<std::vector<HostRoute>> NetConfig::AddDNSRoutesVia(const std::string& origGateway) {
  std::vector<HostRoute> added;
  if (origGateway.empty()) return added;
  for (const std::string& ip : GetSystemDNSServers()) {
    const HostRoute route{ip + "/32", origGateway, ""};
    // On a refused record the caller gets an error instead of the list, so the routes added so far
    // must be deleted here.
    if (auto st = record(UndoRecord::Lan(route)); !st) {
      DelLanRoutes(added);
      return base::Fail(st.error());
    }
    base::RunOutput out = runner_->Collected(kRoute, {"add", ip, "mask", "255.255.255.255", origGateway});
    if (!out.status) {
      // The route was not added by this call. A record left behind would let a later undo delete a
      // route that was there for another reason.
      undone(UndoRecord::Lan(route));
      base::Logf("[vantelsvc] dns: route {}/32 via {}: {} ({})", ip, origGateway, out.status.error(),
                 TrimSpace(out.output));
      continue;
    }
    base::Logf("[vantelsvc] dns: route {}/32 via {}", ip, origGateway);
    added.push_back(route);
  }
  return added;
}

base::Status NetConfig::SetAdapterDNS(const std::string& adapterName, const std::vector<std::string>& dnsServers) {
  if (dnsServers.empty()) return {};
  // One record covers the whole list, because ClearAdapterDNS reverts all of it with a single
  // command.
  const UndoRecord rec{.kind = UndoRecord::Kind::AdapterDNS, .adapter = adapterName};
  if (auto st = record(rec); !st) return st;
  // Setting the first server replaces the adapter's list, so this step alone decides success; the
  // later ones only append.
  base::RunOutput first = runner_->Collected(
      kNetsh, {"interface", "ip", "set", "dns", "name=" + adapterName, "source=static", "address=" + dnsServers[0]});
  if (!first.status) {
    undone(rec);
    return base::Fail(base::Error::WithCause(fmt::format("netsh set dns: {}: {}", first.status.error(), first.output),
                                             first.status.error()));
  }
  base::Logf("[vantelsvc] dns: set {} on {}", dnsServers[0], AdapterLabel(adapterName));
  for (size_t i = 1; i < dnsServers.size(); ++i) {
    const std::string& server = dnsServers[i];
    // netsh counts from 1 and the first server took that place, so dnsServers[1] gets index=2.
    base::RunOutput out = runner_->Collected(kNetsh, {"interface", "ip", "add", "dns", "name=" + adapterName,
                                                      "address=" + server, fmt::format("index={}", i + 1)});
    if (!out.status) {
      base::Logf("[vantelsvc] dns: add {} on {}: {} ({})", server, AdapterLabel(adapterName), out.status.error(),
                 TrimSpace(out.output));
      continue;
    }
    base::Logf("[vantelsvc] dns: add {} on {}", server, AdapterLabel(adapterName));
  }
  return {};
}

base::Status NetConfig::ClearAdapterDNS(const std::string& adapterName) {
  base::RunOutput out = runCollected(kNetsh, {"interface", "ip", "set", "dns", "name=" + adapterName, "source=dhcp"});
  // An adapter that is gone took its servers with it.
  if (!out.status && out.output.find("Element not found") == std::string::npos) {
    base::Logf("[vantelsvc] dns: clear on {}: {} ({})", AdapterLabel(adapterName), out.status.error(),
               TrimSpace(out.output));
    return base::Fail(fmt::format("clear DNS on {}: {} ({})", AdapterLabel(adapterName), out.status.error(),
                                  TrimSpace(out.output)));
  }
  // Reached only when the servers are gone; after a failure the record stays in the journal, still
  // to be undone.
  undone(UndoRecord{.kind = UndoRecord::Kind::AdapterDNS, .adapter = adapterName});
  return {};
}

void NetConfig::AdapterClosed(const std::string& adapterName) {
  undone(UndoRecord{.kind = UndoRecord::Kind::Profile, .adapter = adapterName});
}

base::Status NetConfig::MarkConnectionPrivate(const std::string& adapterName) {
  // Windows keeps the category with the adapter's network, which goes with
  // the adapter; the record says a change was made, nothing to run back.
  if (auto st = record(UndoRecord{.kind = UndoRecord::Kind::Profile, .adapter = adapterName}); !st) return st;
  // The task holds its own share of the runner: nobody waits for it, and it
  // may run on after the session (and this object) are gone.
  std::thread([runner = runner_, delay = profileRetryDelay_,
               command = "Set-NetConnectionProfile " + profileTarget(adapterName) +
                         " -NetworkCategory Private -ErrorAction SilentlyContinue"] {
    for (int attempt = 1; attempt <= kProfileAttempts; ++attempt) {
      if (runner->Ignored(kPowershell, {"-NoProfile", "-Command", command})) return;
      if (attempt < kProfileAttempts) std::this_thread::sleep_for(delay);
    }
  }).detach();
  // Success means that the record was accepted and the task started, not that the category has
  // changed.
  return {};
}

}  // namespace service
