// The journal on disk: created, held, crossed out, replayed (POSIX files).
#include "service/net/undo_journal.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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

// Writes past limit bytes fail with EFBIG while it lives: a full disk
// without one.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    prevSig_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit r = old_;
    r.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, prevSig_);
  }

 private:
  rlimit old_{};
  sighandler_t prevSig_;
};

// The descriptors of this process open on path.
int OpenCount(const std::string& path) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == fs::path(path)) ++n;
  }
  return n;
}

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
  auto def = net.SetDefaultRouteTUN("10.8.0.1");
  ASSERT_TRUE(def);
  auto v6 = net.BlockIPv6("VANTEL VPN");
  ASSERT_TRUE(v6);
  ASSERT_TRUE(net.SetAdapterDNS("VANTEL VPN", {"10.8.0.1"}));
  EXPECT_EQ(journal->liveCount(), 6u);  // lan, 2 x tun, 2 x v6, dns
  // The command of each change ran with its record (and all before it) on disk.
  EXPECT_EQ(onDiskAtCommand,
            (std::vector<std::string>{
                Show("route", {"add", "203.0.113.5", "mask", "255.255.255.255", "192.168.1.1"}) + " | 1",
                Show("netsh", {"interface", "ipv4", "add", "route", "prefix=0.0.0.0/1", "interface=VANTEL VPN",
                               "nexthop=10.8.0.1", "metric=1", "store=active"}) + " | 2",
                Show("netsh", {"interface", "ipv4", "add", "route", "prefix=128.0.0.0/1", "interface=VANTEL VPN",
                               "nexthop=10.8.0.1", "metric=1", "store=active"}) + " | 3",
                Show("netsh", {"interface", "ipv6", "add", "route", "prefix=::/0", "interface=VANTEL VPN", "metric=1",
                               "store=active"}) + " | 4",
                Show("netsh", {"interface", "ipv6", "add", "route", "prefix=2000::/3", "interface=VANTEL VPN",
                               "metric=1", "store=active"}) + " | 5",
                Show("netsh", {"interface", "ip", "set", "dns", "name=VANTEL VPN", "source=static",
                               "address=10.8.0.1"}) + " | 6",
            }));

  // The teardown's order.
  ASSERT_TRUE(net.ClearAdapterDNS("VANTEL VPN"));
  std::vector<HostRoute> tun = *def;
  tun.insert(tun.end(), v6->begin(), v6->end());
  net.DelTunRoutes(tun);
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
                         // A journal of an older version: no default route is
                         // left (the runner lists none), so they come back.
                         Show("route", {"print", "0.0.0.0"}),
                         Show("route", {"add", "0.0.0.0", "mask", "0.0.0.0", "192.168.1.1", "metric", "25", "if", "7"}),
                         Show("route", {"add", "0.0.0.0", "mask", "0.0.0.0", "10.0.0.1", "metric", "600", "if", "9"}),
                         Show("route", {"delete", "203.0.113.5", "mask", "255.255.255.255", "192.168.1.1"}),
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
      {"a failed restore is reported and stays",
       [&] {
         std::ofstream(path_) << encodeRecord(1, kLan) << encodeRecord(2, kDefaults);
         runner->Respond([](const RunCall& c) {
           return c.args[0] == "add" && c.args[4] == "10.0.0.1" ? FakeRunner::Exit(1, "The parameter is incorrect.")
                                                                : FakeRunner::Ok();
         });
       },
       true,
       1,
       true,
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

// A record that cannot be written stops its change: the command never runs,
// and what the same call added before goes again.
TEST_F(JournalTest, AChangeWhoseRecordFailsIsNotMade) {
  auto journal = std::make_shared<UndoJournal>(dir_);
  net.setJournal(journal);
  ASSERT_TRUE(net.OpenJournal());
  names["vpn.example"] = {"203.0.113.5", "203.0.113.6"};
  const auto status = [](const auto& r) -> base::Status {
    if (!r) return base::Fail(r.error());
    return {};
  };
  struct Case {
    const char* name;
    std::function<base::Status()> step;
  } cases[] = {
      {"server host routes", [&] { return status(net.AddServerHostRoute("vpn.example:443", "192.168.1.1")); }},
      {"full tunnel", [&] { return status(net.SetDefaultRouteTUN("10.8.0.1")); }},
      {"IPv6 block", [&] { return status(net.BlockIPv6("VANTEL VPN")); }},
      {"split routes", [&] { return status(net.AddSplitRoutes({"10.1.0.0/16"}, "10.8.0.1")); }},
      {"adapter DNS", [&] { return net.SetAdapterDNS("VANTEL VPN", {"10.8.0.1"}); }},
      {"network profile", [&] { return net.MarkConnectionPrivate("VANTEL VPN"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner->Clear();
    base::Status st;
    {
      FileSizeLimit full(fs::file_size(path_));
      st = c.step();
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrUndoJournal()));
    EXPECT_EQ(st.error().message().rfind("undo journal: " + path_ + ": ", 0), 0u) << st.error().message();
    EXPECT_TRUE(runner->calls().empty()) << ::testing::PrintToString(Shown());
  }
  // The second of two host routes cannot be recorded: the first, made
  // already, is deleted again.
  runner->Clear();
  {
    FileSizeLimit full(fs::file_size(path_) + encodeRecord(100, kLan).size() + 2);
    auto lan = net.AddServerHostRoute("vpn.example:443", "192.168.1.1");
    ASSERT_FALSE(lan);
  }
  EXPECT_EQ(Shown(), (std::vector<std::string>{
                         Show("route", {"add", "203.0.113.5", "mask", "255.255.255.255", "192.168.1.1"}),
                         Show("route", {"delete", "203.0.113.5", "mask", "255.255.255.255", "192.168.1.1"})}));
  EXPECT_EQ(journal->liveCount(), 0u);
}

// A write cut short by a full disk leaves part of a line; the next record
// still reads back, on a line of its own.
TEST_F(JournalTest, AWriteCutShortDoesNotTakeTheNextRecordWithIt) {
  UndoJournal journal(dir_);
  ASSERT_TRUE(journal.Open());
  {
    FileSizeLimit full(fs::file_size(path_) + 20);  // room for part of a line
    ASSERT_FALSE(journal.Add(kLan));
  }
  EXPECT_GT(ReadAll(path_).back(), '\n');  // the torn part is there
  ASSERT_TRUE(journal.Add(kTun));
  const ParsedJournal j = parseJournal(ReadAll(path_));
  ASSERT_EQ(j.live.size(), 1u);
  EXPECT_EQ(j.live[0].record, kTun);
  EXPECT_EQ(j.skipped.size(), 1u);
  EXPECT_EQ(journal.liveCount(), 1u);
}

// No room on the disk: the opening fails (so the connect fails before any
// change) and leaves no file behind.
TEST_F(JournalTest, OpeningWithoutRoomFailsAndLeavesNothing) {
  fs::create_directories(dir_);
  UndoJournal journal(dir_);
  {
    FileSizeLimit full(0);
    auto st = journal.Open();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind(path_ + ": ", 0), 0u) << st.error().message();
  }
  EXPECT_FALSE(fs::exists(path_));
  // An opening with room writes its session line with this boot's id.
  ASSERT_TRUE(journal.Open());
  ASSERT_FALSE(BootId().empty());
  EXPECT_NE(ReadAll(path_).find("{\"boot\":\"" + BootId() + "\",\"id\":1,\"op\":\"session\",\"v\":1}\n"),
            std::string::npos)
      << ReadAll(path_);
}

// Routes are active only: those recorded in an earlier boot are gone, and
// their addresses may be someone else's routes by now. What outlives a
// reboot (the adapter's DNS) is still undone, through the adapter's name
// when the record holds an interface index: indexes are handed out anew
// at each start, and another adapter may hold that one now.
TEST_F(JournalTest, RepairSkipsRoutesOfAnEarlierBoot) {
  const UndoRecord half{.kind = Kind::TunRoute, .prefix = "0.0.0.0/1", .nexthop = "10.8.0.1", .iface = "VANTEL VPN"};
  const UndoRecord dnsByIndex{.kind = Kind::AdapterDNS, .adapter = "23"};
  const std::string earlier = "0d9e8f7a-0000-4c1e-9f57-1e2d3c4b5a69";
  const std::string clearByName = Show("netsh", {"interface", "ip", "set", "dns", "name=VANTEL VPN", "source=dhcp"});
  const std::vector<std::string> routesBack = {
      Show("netsh", {"interface", "ipv4", "delete", "route", "prefix=0.0.0.0/1", "interface=VANTEL VPN",
                     "nexthop=10.8.0.1", "store=active"}),
      Show("route", {"delete", "203.0.113.5", "mask", "255.255.255.255", "192.168.1.1"})};
  const auto then = [](std::string first, std::vector<std::string> rest) {
    rest.insert(rest.begin(), std::move(first));
    return rest;
  };
  struct Case {
    const char* name;
    std::string boot;
    UndoRecord dns;
    std::vector<std::string> want;
  } cases[] = {
      {"an earlier boot", earlier, kDNS, {clearByName}},
      {"this boot", "this", kDNS, then(clearByName, routesBack)},
      {"an earlier boot, DNS by index", earlier, dnsByIndex, {clearByName}},
      {"this boot, DNS by index", "this", dnsByIndex,
       then(Show("netsh", {"interface", "ip", "set", "dns", "name=23", "source=dhcp"}), routesBack)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner->Clear();
    fs::create_directories(dir_);
    std::ofstream(path_) << encodeRecord(1, UndoRecord{.kind = Kind::Session, .boot = c.boot})
                         << encodeRecord(2, kLan) << encodeRecord(3, half) << encodeRecord(4, c.dns);
    const RepairReport r = RepairJournal(path_, net, "this");
    EXPECT_TRUE(r.failures.empty());
    EXPECT_EQ(Shown(), c.want);
    EXPECT_FALSE(fs::exists(path_));
  }
}

// A record whose undo failed stays for the next repair, which then undoes
// only it.
TEST_F(JournalTest, AFailedUndoStaysForTheNextRepair) {
  fs::create_directories(dir_);
  const UndoRecord other{.kind = Kind::LanRoute, .prefix = "198.51.100.7/32", .nexthop = "192.168.1.1"};
  std::ofstream(path_) << encodeRecord(1, kLan) << encodeRecord(2, other);
  runner->Respond([](const RunCall& c) {
    return c.args[1] == "203.0.113.5" ? FakeRunner::Exit(1, "The route deletion failed: Access is denied.")
                                      : FakeRunner::Ok();
  });
  RepairReport r = RepairJournal(path_, net);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.undone, 1);
  ASSERT_TRUE(fs::exists(path_));
  EXPECT_TRUE(Logged(log, "[vantelsvc] repair: could not undo host route 203.0.113.5/32 via 192.168.1.1"));
  const ParsedJournal left = parseJournal(ReadAll(path_));
  ASSERT_EQ(left.live.size(), 1u);
  EXPECT_EQ(left.live[0].record, kLan);

  runner->Clear();
  runner->Respond(nullptr);
  r = RepairJournal(path_, net);
  EXPECT_TRUE(r.failures.empty());
  EXPECT_EQ(Shown(), (std::vector<std::string>{
                         Show("route", {"delete", "203.0.113.5", "mask", "255.255.255.255", "192.168.1.1"})}));
  EXPECT_FALSE(fs::exists(path_));
}

// A repair that waits for a live service's journal while the service ends
// its session and starts the next: it must neither undo the ended
// session's records nor remove the new session's journal.
TEST_F(JournalTest, RepairWaitingBesideALiveServiceTouchesNothingOfIt) {
  auto journal = std::make_shared<UndoJournal>(dir_);
  ASSERT_TRUE(journal->Add(kLan));
  auto repairRunner = std::make_shared<FakeRunner>();
  NetConfig repairNet(repairRunner);
  RepairReport report;
  std::thread repair([&] { report = RepairJournal(path_, repairNet); });
  // The repair has the file open and waits for its lock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (OpenCount(path_) < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(OpenCount(path_), 2);
  journal->Done(kLan);           // the session ends: its file goes
  ASSERT_TRUE(journal->Add(kTun));  // the next one starts: a new file
  repair.join();
  EXPECT_TRUE(repairRunner->calls().empty()) << ::testing::PrintToString(repairRunner->calls().size());
  ASSERT_TRUE(fs::exists(path_));
  const ParsedJournal j = parseJournal(ReadAll(path_));
  ASSERT_EQ(j.live.size(), 1u);
  EXPECT_EQ(j.live[0].record, kTun);
  journal->Done(kTun);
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
