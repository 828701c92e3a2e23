// File format of the undo journal (undo.journal in the state folder).
//
// Text, one JSON object per line, each line ending in a line feed. Every
// object carries "v" (the format version, 1 here) and "id" (a number,
// unique within the file) and "op":
//
//   {"v":1,"id":1,"op":"lan_route","prefix":"203.0.113.5/32","nexthop":"192.168.1.1"}
//   {"v":1,"id":2,"op":"default_routes","gateway":"192.168.1.1",
//    "routes":[{"gateway":"192.168.1.1","if":"2","metric":"0"}]}      (one line in the file)
//   {"v":1,"id":3,"op":"tun_route","prefix":"0.0.0.0/0","nexthop":"10.8.0.1","interface":"VANTEL VPN"}
//   {"v":1,"id":4,"op":"tun_route","prefix":"::/0","nexthop":"","interface":"VANTEL VPN"}
//   {"v":1,"id":5,"op":"adapter_dns","adapter":"VANTEL VPN"}
//   {"v":1,"id":6,"op":"profile","adapter":"VANTEL VPN"}
//   {"v":1,"id":3,"op":"done"}
//
// A record is appended (and synced to disk) before its change is made; a
// "done" line crosses out the record with its id once the change is undone
// or turned out not to have been made. The file is removed when no record
// is left, so a clean end leaves none. Reading: a last line without its
// line feed was cut short by a crash and is ignored; any other line that
// is not such an object is logged and skipped. A later version may add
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
      return nexthop.empty() ? fmt::format("route {} on \"{}\"", prefix, iface)
                             : fmt::format("route {} via {} on \"{}\"", prefix, nexthop, iface);
    case Kind::DefaultRoutes: {
      if (defaults.empty()) return fmt::format("default route via {}", gateway);
      std::string out = "default route(s)";
      for (const DefaultRoute& d : defaults) out += fmt::format(" via {} (if {} metric {})", d.Gateway, d.IfIndex, d.Metric);
      return out;
    }
    case Kind::AdapterDNS: return fmt::format("DNS servers on \"{}\"", adapter);
    case Kind::Profile: return fmt::format("network profile of \"{}\"", adapter);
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
  }
  // Outside text (adapter names, policy routes) stays on one line: dump()
  // escapes control characters; invalid UTF-8 is replaced, not thrown on.
  return o.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string encodeDone(uint64_t id) { return json({{"v", kVersion}, {"id", id}, {"op", "done"}}).dump() + "\n"; }

ParsedJournal parseJournal(std::string_view text) {
  ParsedJournal out;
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
    if (record) {
      out.live.push_back({id, std::move(*record)});
    } else {
      const auto crossed = id;  // a structured binding cannot be captured everywhere yet
      std::erase_if(out.live, [crossed](const ParsedJournal::Entry& e) { return e.id == crossed; });
    }
  }
  return out;
}

UndoJournal::UndoJournal(std::string dir) : dir_(std::move(dir)), path_(JournalPath(dir_)) {}
UndoJournal::~UndoJournal() = default;

base::Status UndoJournal::Open() {
  std::lock_guard lock(mu_);
  if (file_) return {};
  if (auto st = platform::MakeStateDir(dir_); !st) return base::Fail(base::Error::Wrap("mkdir " + dir_, st.error()));
  auto f = platform::OpenStateFile(path_, true);
  if (!f) return base::Fail(base::Error::Wrap(path_, f.error()));
  auto content = (*f)->ReadAll();
  if (!content) return base::Fail(base::Error::Wrap(path_, content.error()));
  // Records a failed repair left: kept, so the next repair still sees them.
  ParsedJournal old = parseJournal(*content);
  if (old.tornTail) {
    // The next line must start on a line of its own.
    if (auto st = (*f)->Append("\n"); !st) return base::Fail(base::Error::Wrap(path_, st.error()));
  }
  live_ = std::move(old.live);
  nextId_ = old.maxId + 1;
  file_ = std::move(*f);
  return {};
}

base::Status UndoJournal::Add(const UndoRecord& r) {
  if (auto st = Open(); !st) {
    base::Logf("[vantelsvc] journal: cannot record {}: {}", r.Describe(), st.error());
    return st;
  }
  std::lock_guard lock(mu_);
  const uint64_t id = nextId_++;
  if (auto st = file_->Append(encodeRecord(id, r)); !st) {
    base::Logf("[vantelsvc] journal: cannot record {}: {}", r.Describe(), st.error());
    return base::Fail(base::Error::Wrap(path_, st.error()));
  }
  live_.push_back({id, r});
  return {};
}

void UndoJournal::Done(const UndoRecord& r) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(live_.rbegin(), live_.rend(), [&](const ParsedJournal::Entry& e) { return e.record == r; });
  if (it == live_.rend() || !file_) return;
  const uint64_t id = it->id;
  live_.erase(std::next(it).base());
  if (live_.empty()) {
    removeLocked();
    return;
  }
  if (auto st = file_->Append(encodeDone(id)); !st) {
    // Left standing, the record is undone once more by a repair: harmless.
    base::Logf("[vantelsvc] journal: cannot cross out {}: {}", r.Describe(), st.error());
  }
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

RepairReport RepairJournal(const std::string& path, NetConfig& net) {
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
  bool cutShort = j.tornTail;
  for (auto it = j.live.rbegin(); it != j.live.rend(); ++it) {
    const UndoRecord& r = it->record;
    base::Status st;
    switch (r.kind) {
      case Kind::LanRoute:
        net.DelLanRoutes({HostRoute{r.prefix, r.nexthop, ""}});
        break;
      case Kind::TunRoute:
        net.DelTunRoutes({HostRoute{r.prefix, r.nexthop, r.iface}});
        break;
      case Kind::DefaultRoutes:
        st = net.RestoreDefaultRouteChecked(r.gateway, r.defaults);
        break;
      case Kind::AdapterDNS:
        net.ClearAdapterDNS(r.adapter);
        break;
      case Kind::Profile:
        break;  // the adapter's connection went with the adapter
    }
    if (st) {
      ++report.undone;
      base::Logf("[vantelsvc] repair: undid {}", r.Describe());
    } else {
      report.failures.push_back(fmt::format("{}: {}", r.Describe(), st.error()));
      base::Logf("[vantelsvc] repair: could not undo {}: {}", r.Describe(), st.error());
    }
    // A crash during the repair repeats only what is left. After a cut-short
    // line, a line feed first, so the mark stands on a line of its own.
    const std::string mark = (cutShort ? "\n" : "") + encodeDone(it->id);
    cutShort = false;
    if (auto a = (*f)->Append(mark); !a) base::Logf("[vantelsvc] repair: journal: {}", a.error());
  }
  if (auto st = platform::RemoveStateFile(path); !st) {
    report.failures.push_back(fmt::format("remove {}: {}", path, st.error()));
    base::Logf("[vantelsvc] repair: remove {}: {}", path, st.error());
  }
  f->reset();
  if (!j.live.empty() || !j.skipped.empty()) {
    base::Logf("[vantelsvc] repair: done: {} change(s) undone, {} failed", report.undone, report.failures.size());
  }
  return report;
}

}  // namespace service
