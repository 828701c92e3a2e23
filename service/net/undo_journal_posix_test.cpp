// The journal on disk: created, held, crossed out, replayed (POSIX files).
#include "service/net/undo_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "service/net/netconfig_fixture.h"

namespace service {
namespace {

namespace fs = std::filesystem;
using Kind = UndoRecord::Kind;

// Whether any captured log line holds the text.
bool Logged(const base::testing::LogCapture& log, const std::string& text) {
  for (const std::string& l : log.lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const UndoRecord kLan{.kind = Kind::LanRoute, .prefix = "203.0.113.5/32", .nexthop = "192.168.1.1"};
const UndoRecord kDefaults{.kind = Kind::DefaultRoutes,
                           .gateway = "192.168.1.1",
                           .defaults = {{"192.168.1.1", "7", "25"}, {"10.0.0.1", "9", "600"}}};
const UndoRecord kTun{.kind = Kind::TunRoute, .prefix = "0.0.0.0/0", .nexthop = "10.8.0.1", .iface = "VANTEL VPN"};
const UndoRecord kV6{.kind = Kind::TunRoute, .prefix = "::/0", .nexthop = "", .iface = "VANTEL VPN"};
const UndoRecord kDNS{.kind = Kind::AdapterDNS, .adapter = "VANTEL VPN"};
const UndoRecord kProfile{.kind = Kind::Profile, .adapter = "VANTEL VPN"};

class JournalTest : public NetConfigTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/undo-journal-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/state";
    path_ = JournalPath(dir_);
  }
  void TearDown() override { fs::remove_all(fs::path(dir_).parent_path()); }
  std::string dir_, path_;
};

// Each change is on disk before its command runs, and a clean undo leaves
// no file.
TEST_F(JournalTest, RecordedBeforeEachChangeAndGoneAfterTheUndo) {
  auto journal = std::make_shared<UndoJournal>(dir_);
  net.setJournal(journal);
  std::vector<std::string> onDiskAtCommand;
  runner->Respond([&](const RunCall& c) {
    onDiskAtCommand.push_back(c.Show() + " | " + std::to_string(parseJournal(ReadAll(path_)).live.size()));
    return FakeRunner::Ok();
  });
  ASSERT_TRUE(net.OpenJournal());
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto lan = net.AddServerHostRoute("203.0.113.5:443", "192.168.1.1");
  ASSERT_TRUE(lan);
  auto def = net.SetDefaultRouteTUN("10.8.0.1", "192.168.1.1", kDefaults.defaults);
  ASSERT_TRUE(def);
  auto v6 = net.BlockIPv6("VANTEL VPN");
  ASSERT_EQ(v6.size(), 2u);
  ASSERT_TRUE(net.SetAdapterDNS("VANTEL VPN", {"10.8.0.1"}));
  EXPECT_EQ(journal->liveCount(), 6u);  // lan, defaults, tun, 2 x v6, dns
  // The command of each change ran with its record (and all before it) on disk.
  EXPECT_EQ(onDiskAtCommand,
            (std::vector<std::string>{
                Show("route", {"add", "203.0.113.5", "mask", "255.255.255.255", "192.168.1.1"}) + " | 1",
                Show("route", {"delete", "0.0.0.0", "mask", "0.0.0.0"}) + " | 2",
                Show("netsh", {"interface", "ipv4", "add", "route", "prefix=0.0.0.0/0", "interface=VANTEL VPN",
                               "nexthop=10.8.0.1", "metric=1", "store=active"}) + " | 3",
                Show("netsh", {"interface", "ipv6", "add", "route", "prefix=::/0", "interface=VANTEL VPN", "metric=1",
                               "store=active"}) + " | 4",
                Show("netsh", {"interface", "ipv6", "add", "route", "prefix=2000::/3", "interface=VANTEL VPN",
                               "metric=1", "store=active"}) + " | 5",
                Show("netsh", {"interface", "ip", "set", "dns", "name=VANTEL VPN", "source=static",
                               "address=10.8.0.1"}) + " | 6",
            }));

  // The teardown's order.
  net.ClearAdapterDNS("VANTEL VPN");
  std::vector<HostRoute> tun{*def};
  tun.insert(tun.end(), v6.begin(), v6.end());
  net.DelTunRoutes(tun);
  net.RestoreDefaultRoute("192.168.1.1", kDefaults.defaults);
  EXPECT_TRUE(fs::exists(path_));
  net.DelLanRoutes(*lan);
  EXPECT_EQ(journal->liveCount(), 0u);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(JournalTest, AChangeThatFailsIsCrossedOutAtOnce) {
  auto journal = std::make_shared<UndoJournal>(dir_);
  net.setJournal(journal);
  runner->Respond([](const RunCall& c) {
    return c.args[0] == "add" && c.args[1] == "203.0.113.6" ? FakeRunner::Exit(1, "The object exists") : FakeRunner::Ok();
  });
  names["vpn.example"] = {"203.0.113.5", "203.0.113.6"};
  auto lan = net.AddServerHostRoute("vpn.example:443", "192.168.1.1");
  ASSERT_TRUE(lan);
  const ParsedJournal j = parseJournal(ReadAll(path_));
  ASSERT_EQ(j.live.size(), 1u);
  EXPECT_EQ(j.live[0].record.prefix, "203.0.113.5/32");
  net.DelLanRoutes(*lan);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(JournalTest, RepairUndoesInReverseAndRemovesTheJournal) {
  fs::create_directories(dir_);
  std::string text;
  uint64_t id = 0;
  for (const UndoRecord& r : {kLan, kDefaults, kTun, kV6, kDNS, kProfile}) text += encodeRecord(++id, r);
  text += encodeRecord(++id, UndoRecord{.kind = Kind::LanRoute, .prefix = "8.8.8.8/32", .nexthop = "192.168.1.1"});
  text += encodeDone(id);                       // undone before the crash
  text += "{\"v\":1,\"id\":99,\"op\":\"lan_r";  // the write the crash cut short
  std::ofstream(path_) << text;

  const RepairReport r = RepairJournal(path_, net);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.undone, 6);
  EXPECT_TRUE(r.failures.empty());
  EXPECT_EQ(Shown(), (std::vector<std::string>{
                         Show("netsh", {"interface", "ip", "set", "dns", "name=VANTEL VPN", "source=dhcp"}),
                         Show("netsh", {"interface", "ipv6", "delete", "route", "prefix=::/0", "interface=VANTEL VPN",
                                        "store=active"}),
                         Show("netsh", {"interface", "ipv4", "delete", "route", "prefix=0.0.0.0/0",
                                        "interface=VANTEL VPN", "nexthop=10.8.0.1", "store=active"}),
                         Show("route", {"delete", "0.0.0.0", "mask", "0.0.0.0"}),
                         Show("route", {"add", "0.0.0.0", "mask", "0.0.0.0", "192.168.1.1", "metric", "25", "if", "7"}),
                         Show("route", {"add", "0.0.0.0", "mask", "0.0.0.0", "10.0.0.1", "metric", "600", "if", "9"}),
                         Show("route", {"delete", "203.0.113.5", "mask", "255.255.255.255"}),
                     }));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(Logged(log, "[vantelsvc] repair: ignored the cut-short last line"));
  EXPECT_TRUE(Logged(log, "[vantelsvc] repair: undid default route(s) via 192.168.1.1 (if 7 metric 25)"));
}

TEST_F(JournalTest, RepairEdgeCases) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool found;
    size_t failures;
    bool fileLeft;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"no journal", [] {}, false, 0, false, {}},
      {"empty journal", [&] { std::ofstream(path_) << ""; }, true, 0, false, {}},
      {"only an unreadable line",
       [&] { std::ofstream(path_) << "garbage\n"; },
       true,
       0,
       false,
       {"[vantelsvc] repair: skipped unreadable line 1: not a JSON object"}},
      {"owned by another user",
       [&] {
         std::ofstream(path_) << encodeRecord(1, kDefaults);
         (void)::chown(path_.c_str(), 65534, 65534);
       },
       true,
       1,
       true,
       {"[vantelsvc] repair: journal refused:", "is owned by uid 65534, not by root"}},
      {"a link to elsewhere",
       [&] { fs::create_symlink("/etc/hostname", path_); },
       true,
       1,
       true,
       {"is a symbolic link"}},
      {"a failed restore is reported",
       [&] {
         std::ofstream(path_) << encodeRecord(1, kLan) << encodeRecord(2, kDefaults);
         runner->Respond([](const RunCall& c) {
           return c.args[0] == "add" && c.args[4] == "10.0.0.1" ? FakeRunner::Exit(1, "The parameter is incorrect.")
                                                                : FakeRunner::Ok();
         });
       },
       true,
       1,
       false,
       {"[vantelsvc] repair: could not undo default route(s)", "[vantelsvc] repair: undid host route 203.0.113.5/32"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "owned by another user" && ::geteuid() != 0) continue;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    runner->Respond(nullptr);
    c.plant();
    const RepairReport r = RepairJournal(path_, net);
    EXPECT_EQ(r.found, c.found);
    EXPECT_EQ(r.failures.size(), c.failures) << ::testing::PrintToString(r.failures);
    EXPECT_EQ(fs::exists(fs::symlink_status(path_)), c.fileLeft);
    for (const std::string& l : c.logged) EXPECT_TRUE(Logged(log, l)) << l;
  }
}

// A repair beside a live service must not undo the live session's routes.
TEST_F(JournalTest, RepairLeavesAJournalHeldByALiveProcessAlone) {
  auto journal = std::make_shared<UndoJournal>(dir_);
  ASSERT_TRUE(journal->Add(kLan));
  const RepairReport r = RepairJournal(path_, net);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_NE(r.failures[0].find("in use by another process"), std::string::npos) << r.failures[0];
  EXPECT_TRUE(runner->calls().empty());
  journal->Done(kLan);
  EXPECT_FALSE(fs::exists(path_));
}

// Records a failed repair left behind are taken over by the next session,
// so a later repair still sees them.
TEST_F(JournalTest, OpeningKeepsWhatIsAlreadyThere) {
  fs::create_directories(dir_);
  std::ofstream(path_) << encodeRecord(4, kLan) << "{\"v\":1,\"id\":5,\"op";
  {
    UndoJournal journal(dir_);
    ASSERT_TRUE(journal.Add(kTun));
    EXPECT_EQ(journal.liveCount(), 2u);
  }
  // The cut-short line was closed off: it stays one unreadable line and the
  // new record stands on a line of its own.
  const ParsedJournal j = parseJournal(ReadAll(path_));
  EXPECT_EQ(j.skipped.size(), 1u) << ::testing::PrintToString(j.skipped);
  EXPECT_FALSE(j.tornTail);
  ASSERT_EQ(j.live.size(), 2u);
  EXPECT_EQ(j.live[0].record, kLan);
  EXPECT_EQ(j.live[1].record, kTun);
  EXPECT_GT(j.live[1].id, 4u);
}

}  // namespace
}  // namespace service
