// File format of the undo journal (undo.journal in the state folder).
//
// Text, one JSON object per line, each line ending in a line feed. Every
// object carries "v" (the format version, 1 here) and "id" (a number,
// unique within the file) and "op":
//
//   {"v":1,"id":1,"op":"session","boot":"5b1f0c3e-8d7a-4c1e-9f57-1e2d3c4b5a69"}
//   {"v":1,"id":2,"op":"lan_route","prefix":"203.0.113.5/32","nexthop":"192.168.1.1"}
//   {"v":1,"id":3,"op":"tun_route","prefix":"0.0.0.0/1","nexthop":"10.8.0.1","interface":"VANTEL VPN"}
//   {"v":1,"id":4,"op":"tun_route","prefix":"::/0","nexthop":"","interface":"VANTEL VPN"}
//   {"v":1,"id":5,"op":"adapter_dns","adapter":"VANTEL VPN"}
//   {"v":1,"id":6,"op":"profile","adapter":"VANTEL VPN"}
//   {"v":1,"id":3,"op":"done"}
//
// "session" starts the records of one opening of the journal and names
// the boot of the machine it was written in (Linux: the kernel's boot id;
// Windows: the boot time in seconds since 1970): every route this system
// adds is active only, so a route recorded in an earlier boot is gone
// already and is not deleted again (the address may be someone else's
// route by now). Records before any session line have no boot and count
// as this boot's. An older version wrote one more record, undone only for
// a machine left without any default route:
//   {"v":1,"id":2,"op":"default_routes","gateway":"192.168.1.1",
//    "routes":[{"gateway":"192.168.1.1","if":"2","metric":"0"}]}      (one line in the file)
//
// A record is appended (and synced to disk) before its change is made; a
// "done" line crosses out the record with its id once the change is undone
// or turned out not to have been made. The file is removed when no record
// is left, so a clean end leaves none; a record whose undo failed stays for
// the next repair. Reading: a last line without its line feed was cut
// short by a crash and is ignored; any other line that is not such an
// object (a write cut short by a full disk, followed by a later line) is
// logged and skipped. After a failed write the next one starts on a fresh
// line, so one torn record never takes the next with it. A later version may add
// fields and operations: unknown fields are ignored, an unknown "op" is
// skipped with a log line, so an older reader undoes what it knows.
#include "service/net/undo_journal.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "platform/state_file.h"
#include "service/net/netutil.h"

namespace service {
namespace {

using json = nlohmann::json;
using Kind = UndoRecord::Kind;

constexpr int kVersion = 1;

const char* opName(Kind k) {
  switch (k) {
    case Kind::LanRoute: return "lan_route";
    case Kind::TunRoute: return "tun_route";
    case Kind::DefaultRoutes: return "default_routes";
    case Kind::AdapterDNS: return "adapter_dns";
    case Kind::Profile: return "profile";
    case Kind::Session: return "session";
  }
  return "?";
}

std::string text(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) throw std::invalid_argument(fmt::format("no text \"{}\"", key));
  return it->get<std::string>();
}

// The record of one line, or why it cannot be read.
base::Result<std::pair<uint64_t, std::optional<UndoRecord>>> parseLine(std::string_view line) {
  json o = json::parse(line, nullptr, false);
  if (o.is_discarded() || !o.is_object()) return base::Fail("not a JSON object");
  auto v = o.find("v");
  if (v == o.end() || !v->is_number_integer() || v->get<int64_t>() < 1) return base::Fail("no version");
  auto id = o.find("id");
  if (id == o.end() || !id->is_number_unsigned()) return base::Fail("no id");
  const uint64_t n = id->get<uint64_t>();
  auto op = o.find("op");
  if (op == o.end() || !op->is_string()) return base::Fail("no op");
  const std::string name = op->get<std::string>();
  try {
    UndoRecord r;
    if (name == "done") return std::pair{n, std::optional<UndoRecord>()};
    if (name == "session") {
      return std::pair{n, std::optional<UndoRecord>(UndoRecord{.kind = Kind::Session, .boot = text(o, "boot")})};
    }
    if (name == "lan_route") {
      r = {.kind = Kind::LanRoute, .prefix = text(o, "prefix"), .nexthop = text(o, "nexthop")};
    } else if (name == "tun_route") {
      r = {.kind = Kind::TunRoute, .prefix = text(o, "prefix"), .nexthop = text(o, "nexthop"),
           .iface = text(o, "interface")};
    } else if (name == "default_routes") {
      r = {.kind = Kind::DefaultRoutes, .gateway = text(o, "gateway")};
      auto routes = o.find("routes");
      if (routes == o.end() || !routes->is_array()) return base::Fail("no routes");
      for (const json& d : *routes) {
        if (!d.is_object()) return base::Fail("a route is not an object");
        r.defaults.push_back(DefaultRoute{text(d, "gateway"), text(d, "if"), text(d, "metric")});
      }
    } else if (name == "adapter_dns") {
      r = {.kind = Kind::AdapterDNS, .adapter = text(o, "adapter")};
    } else if (name == "profile") {
      r = {.kind = Kind::Profile, .adapter = text(o, "adapter")};
    } else {
      return base::Fail(fmt::format("unknown op \"{}\"", base::EscapeControl(name)));
    }
    return std::pair{n, std::optional<UndoRecord>(std::move(r))};
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

}  // namespace

std::string UndoRecord::Describe() const {
  switch (kind) {
    case Kind::LanRoute: return fmt::format("host route {} via {}", prefix, nexthop);
    case Kind::TunRoute:
      return nexthop.empty() ? fmt::format("route {} on {}", prefix, AdapterLabel(iface))
                             : fmt::format("route {} via {} on {}", prefix, nexthop, AdapterLabel(iface));
    case Kind::DefaultRoutes: {
      if (defaults.empty()) return fmt::format("default route via {}", gateway);
      std::string out = "default route(s)";
      for (const DefaultRoute& d : defaults) out += fmt::format(" via {} (if {} metric {})", d.Gateway, d.IfIndex, d.Metric);
      return out;
    }
    case Kind::AdapterDNS: return fmt::format("DNS servers on {}", AdapterLabel(adapter));
    case Kind::Profile: return fmt::format("network profile of {}", AdapterLabel(adapter));
    case Kind::Session: return fmt::format("session of boot {}", boot);
  }
  return "?";
}

std::string encodeRecord(uint64_t id, const UndoRecord& r) {
  json o = {{"v", kVersion}, {"id", id}, {"op", opName(r.kind)}};
  switch (r.kind) {
    case Kind::LanRoute:
      o["prefix"] = r.prefix;
      o["nexthop"] = r.nexthop;
      break;
    case Kind::TunRoute:
      o["prefix"] = r.prefix;
      o["nexthop"] = r.nexthop;
      o["interface"] = r.iface;
      break;
    case Kind::DefaultRoutes: {
      o["gateway"] = r.gateway;
      json routes = json::array();
      for (const DefaultRoute& d : r.defaults) routes.push_back({{"gateway", d.Gateway}, {"if", d.IfIndex}, {"metric", d.Metric}});
      o["routes"] = std::move(routes);
      break;
    }
    case Kind::AdapterDNS:
    case Kind::Profile:
      o["adapter"] = r.adapter;
      break;
    case Kind::Session:
      o["boot"] = r.boot;
      break;
  }
  // Outside text (adapter names, policy routes) stays on one line: dump()
  // escapes control characters; invalid UTF-8 is replaced, not thrown on.
  return o.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string encodeDone(uint64_t id) { return json({{"v", kVersion}, {"id", id}, {"op", "done"}}).dump() + "\n"; }

ParsedJournal parseJournal(std::string_view text) {
  ParsedJournal out;
  std::string boot;  // of the latest session line
  size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      out.tornTail = true;  // the crash came in the middle of this write
      break;
    }
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto parsed = parseLine(line);
    if (!parsed) {
      out.skipped.push_back(fmt::format("line {}: {}", lineNo, parsed.error().message()));
      continue;
    }
    auto& [id, record] = *parsed;
    out.maxId = std::max(out.maxId, id);
    if (record && record->kind == Kind::Session) {
      boot = record->boot;
    } else if (record) {
      out.live.push_back({id, std::move(*record), boot});
    } else {
      const auto crossed = id;  // a structured binding cannot be captured everywhere yet
      std::erase_if(out.live, [crossed](const ParsedJournal::Entry& e) { return e.id == crossed; });
    }
  }
  return out;
}

UndoJournal::UndoJournal(std::string dir, std::string bootId)
    : dir_(std::move(dir)), path_(JournalPath(dir_)), boot_(std::move(bootId)) {}
UndoJournal::~UndoJournal() = default;

base::Status UndoJournal::Open() {
  std::lock_guard lock(mu_);
  return openLocked();
}

base::Status UndoJournal::openLocked() {
  if (file_) return {};
  if (auto st = platform::MakeStateDir(dir_); !st) return base::Fail(base::Error::Wrap("mkdir " + dir_, st.error()));
  auto f = platform::OpenStateFile(path_, true);
  if (!f) return base::Fail(base::Error::Wrap(path_, f.error()));
  auto content = (*f)->ReadAll();
  if (!content) return base::Fail(base::Error::Wrap(path_, content.error()));
  // Records a failed repair left: kept, so the next repair still sees them.
  ParsedJournal old = parseJournal(*content);
  const auto giveUp = [&](const base::Error& err) -> base::Status {
    // A file this call made holds nothing worth keeping.
    if (content->empty()) (void)platform::RemoveStateFile(path_);
    return base::Fail(base::Error::Wrap(path_, err));
  };
  // Room first (a full disk fails here, before any change), then the
  // session line: after a cut-short line, on a line of its own.
  if (auto st = (*f)->Reserve(kReserveBytes); !st) return giveUp(st.error());
  const uint64_t sessionId = old.maxId + 1;
  const std::string session =
      (old.tornTail || (!content->empty() && content->back() != '\n') ? "\n" : "") +
      encodeRecord(sessionId, UndoRecord{.kind = Kind::Session, .boot = boot_});
  if (auto st = (*f)->Append(session); !st) return giveUp(st.error());
  live_ = std::move(old.live);
  nextId_ = sessionId + 1;
  freshLine_ = false;
  file_ = std::move(*f);
  return {};
}

base::Status UndoJournal::Add(const UndoRecord& r) {
  // One hold of the lock from opening to the record: a Done in between
  // would otherwise remove the file this record then goes to.
  std::lock_guard lock(mu_);
  if (auto st = openLocked(); !st) {
    base::Logf("[vantelsvc] journal: cannot record {}: {}", r.Describe(), st.error());
    return st;
  }
  const uint64_t id = nextId_++;
  if (auto st = appendLocked(encodeRecord(id, r)); !st) {
    base::Logf("[vantelsvc] journal: cannot record {}: {}", r.Describe(), st.error());
    return base::Fail(base::Error::Wrap(path_, st.error()));
  }
  live_.push_back({id, r, boot_});
  return {};
}

base::Status UndoJournal::appendLocked(const std::string& line) {
  // A write that failed may have left part of its line: the next starts
  // on a line of its own.
  auto st = file_->Append(freshLine_ ? "\n" + line : line);
  freshLine_ = !st;
  return st;
}

void UndoJournal::Done(const UndoRecord& r) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(live_.rbegin(), live_.rend(), [&](const ParsedJournal::Entry& e) { return e.record == r; });
  if (it == live_.rend() || !file_) return;
  const uint64_t id = it->id;
  live_.erase(std::next(it).base());
  // The mark goes in first, also for the last record: a repair that took
  // hold of this file just before it goes then finds nothing left to undo.
  if (auto st = appendLocked(encodeDone(id)); !st) {
    // Left standing, the record is undone once more by a repair: harmless.
    base::Logf("[vantelsvc] journal: cannot cross out {}: {}", r.Describe(), st.error());
  }
  if (live_.empty()) removeLocked();
}

void UndoJournal::ReleaseIfEmpty() {
  std::lock_guard lock(mu_);
  if (file_ && live_.empty()) removeLocked();
}

size_t UndoJournal::liveCount() {
  std::lock_guard lock(mu_);
  return live_.size();
}

void UndoJournal::removeLocked() {
  // Removed while still held, so no other process can take it over between.
  if (auto st = platform::RemoveStateFile(path_); !st) {
    base::Logf("[vantelsvc] journal: remove {}: {}", path_, st.error());
  }
  file_.reset();
}

std::string StateDir() {
  const char* env = std::getenv("VANTEL_STATE_DIR");
  return env != nullptr && env[0] != '\0' ? env : platform::DefaultStateDir();
}

std::string JournalPath(const std::string& stateDir) { return platform::StatePath(stateDir, "undo.journal"); }

bool SameBoot(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Boot times in seconds (Windows) drift with clock corrections: within
  // two minutes they name the same boot.
  const auto seconds = [](std::string_view t) -> std::optional<int64_t> {
    if (t.empty() || t.size() > 15 || t.find_first_not_of("0123456789") != std::string_view::npos) return {};
    return std::stoll(std::string(t));
  };
  const auto x = seconds(a), y = seconds(b);
  return x && y && (*x > *y ? *x - *y : *y - *x) <= 120;
}

RepairReport RepairJournal(const std::string& path, NetConfig& net, const std::string& bootId) {
  RepairReport report;
  // A process killed a moment ago may still be letting go of the file.
  auto f = platform::OpenStateFile(path, false, std::chrono::seconds(3));
  if (!f) {
    report.found = true;
    report.failures.push_back(fmt::format("{}: {}", path, f.error()));
    base::Logf("[vantelsvc] repair: journal refused: {}: {}", path, f.error());
    return report;
  }
  if (!*f) return report;
  report.found = true;
  auto content = (*f)->ReadAll();
  if (!content) {
    report.failures.push_back(fmt::format("read {}: {}", path, content.error()));
    base::Logf("[vantelsvc] repair: read {}: {}", path, content.error());
    return report;
  }
  ParsedJournal j = parseJournal(*content);
  for (const std::string& why : j.skipped) base::Logf("[vantelsvc] repair: skipped unreadable {} of {}", why, path);
  if (j.tornTail) base::Logf("[vantelsvc] repair: ignored the cut-short last line of {}", path);
  if (!j.live.empty()) {
    base::Logf("[vantelsvc] repair: {} left {} change(s) behind; undoing them", path, j.live.size());
  }
  bool cutShort = j.tornTail || (!content->empty() && content->back() != '\n');
  const auto cross = [&](uint64_t id) {
    // A crash during the repair repeats only what is left. After a
    // cut-short line, a line feed first, so the mark stands on its own.
    const std::string mark = (cutShort ? "\n" : "") + encodeDone(id);
    auto a = (*f)->Append(mark);
    cutShort = !a;
    if (!a) base::Logf("[vantelsvc] repair: journal: {}", a.error());
  };
  size_t kept = 0;
  for (auto it = j.live.rbegin(); it != j.live.rend(); ++it) {
    const UndoRecord& r = it->record;
    const bool route = r.kind == Kind::LanRoute || r.kind == Kind::TunRoute;
    if (route && !it->boot.empty() && !SameBoot(it->boot, bootId)) {
      // Active routes do not outlive a reboot; the address may be someone
      // else's route by now.
      base::Logf("[vantelsvc] repair: {} was made before the machine restarted: gone already", r.Describe());
      cross(it->id);
      continue;
    }
    base::Status st;
    switch (r.kind) {
      case Kind::LanRoute: st = net.DelLanRoute(HostRoute{r.prefix, r.nexthop, ""}); break;
      case Kind::TunRoute: st = net.DelTunRoute(HostRoute{r.prefix, r.nexthop, r.iface}); break;
      case Kind::DefaultRoutes: st = net.RestoreDeletedDefaults(r.gateway, r.defaults); break;
      case Kind::AdapterDNS: {
        // Interface indexes are handed out anew at each start: after a
        // restart the index may be another adapter's, the name is still ours.
        const bool stale = !it->boot.empty() && !SameBoot(it->boot, bootId) && IsInterfaceIndex(r.adapter);
        st = net.ClearAdapterDNS(stale ? std::string(kAdapterName) : r.adapter);
        break;
      }
      case Kind::Profile:
      case Kind::Session: break;  // the adapter's connection went with the adapter
    }
    if (st) {
      ++report.undone;
      base::Logf("[vantelsvc] repair: undid {}", r.Describe());
      cross(it->id);
    } else {
      // Stays in the journal: the next repair tries again.
      ++kept;
      report.failures.push_back(fmt::format("{}: {}", r.Describe(), st.error()));
      base::Logf("[vantelsvc] repair: could not undo {}: {}", r.Describe(), st.error());
    }
  }
  if (kept == 0) {
    // Still the file this call holds: every opener checks that after
    // taking the lock, and only a holder removes it.
    if (auto st = platform::RemoveStateFile(path); !st) {
      report.failures.push_back(fmt::format("remove {}: {}", path, st.error()));
      base::Logf("[vantelsvc] repair: remove {}: {}", path, st.error());
    }
  } else {
    base::Logf("[vantelsvc] repair: {} kept with {} change(s) left for the next repair", path, kept);
  }
  f->reset();
  if (!j.live.empty() || !j.skipped.empty()) {
    base::Logf("[vantelsvc] repair: done: {} change(s) undone, {} failed", report.undone, report.failures.size());
  }
  return report;
}

}  // namespace service
