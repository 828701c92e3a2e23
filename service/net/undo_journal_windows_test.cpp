// The journal on a Windows file system: a file the service holds open must
// still go once nothing in it is live, or every start replays it and every
// repair fails.
#include <windows.h>

#include <filesystem>
#include <fstream>

#include "service/net/netconfig_fixture.h"
#include "service/net/undo_journal.h"

namespace service {
namespace {

namespace fs = std::filesystem;
using Kind = UndoRecord::Kind;

const UndoRecord kLan{.kind = Kind::LanRoute, .prefix = "203.0.113.5/32", .nexthop = "192.168.1.1"};
const UndoRecord kTun{.kind = Kind::TunRoute, .prefix = "0.0.0.0/0", .nexthop = "10.8.0.1", .iface = "VANTEL VPN"};
const UndoRecord kDNS{.kind = Kind::AdapterDNS, .adapter = "VANTEL VPN"};

class JournalWindows : public NetConfigTest {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("undo-journal-test-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(root_);
    dir_ = (root_ / "state").string();
    path_ = JournalPath(dir_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  std::string dir_, path_;
};

TEST_F(JournalWindows, EveryChangeCrossedOutLeavesNoFile) {
  // In the order a session makes and undoes its changes, and the other way.
  const std::vector<std::vector<UndoRecord>> undoOrders = {{kDNS, kTun, kLan}, {kLan, kTun, kDNS}};
  for (const auto& order : undoOrders) {
    UndoJournal journal(dir_);
    for (const UndoRecord& r : {kLan, kTun, kDNS}) ASSERT_TRUE(journal.Add(r));
    ASSERT_TRUE(fs::exists(path_));
    for (const UndoRecord& r : order) journal.Done(r);
    EXPECT_EQ(journal.liveCount(), 0u);
    EXPECT_FALSE(fs::exists(path_)) << "the journal outlived its last record";
    // A new session starts on a clean slate.
    UndoJournal next(dir_);
    ASSERT_TRUE(next.Open());
    EXPECT_EQ(next.liveCount(), 0u);
    next.ReleaseIfEmpty();
    EXPECT_FALSE(fs::exists(path_));
  }
}

TEST_F(JournalWindows, RepairOfACrossedOutJournalSucceedsAndRemovesIt) {
  struct Case {
    const char* name;
    std::string text;
    int undone;
  };
  const Case cases[] = {
      {"every record crossed out", encodeRecord(1, kLan) + encodeRecord(2, kTun) + encodeDone(2) + encodeDone(1), 0},
      {"one record left", encodeRecord(1, kLan) + encodeRecord(2, kTun) + encodeDone(2), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir_);
    {
      std::ofstream out(path_, std::ios::binary);
      out << c.text;
    }
    const RepairReport r = RepairJournal(path_, net);
    EXPECT_TRUE(r.found);
    EXPECT_TRUE(r.failures.empty()) << ::testing::PrintToString(r.failures);
    EXPECT_EQ(r.undone, c.undone);
    EXPECT_FALSE(fs::exists(path_));
  }
}

}  // namespace
}  // namespace service
