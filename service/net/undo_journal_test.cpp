/*
 * Checks the journal's text format in memory, without opening a file. Lines from encodeRecord and
 * encodeDone are joined into one string, sometimes with hand-written damage, and parseJournal
 * turns that string back into live records, skipped lines, a torn-tail flag and the highest id.
 * The callers choose the ids, and the order in which lines are joined is the order of the journal.
 * SameBoot is tested apart from this, on pairs of boot strings.
 */
#include "service/net/undo_journal.h"

#include <algorithm>

#include "service/net/netconfig_fixture.h"

namespace service {
namespace {

using Kind = UndoRecord::Kind;

const UndoRecord kLan{.kind = Kind::LanRoute, .prefix = "203.0.113.5/32", .nexthop = "192.168.1.1"};
const UndoRecord kDefaults{.kind = Kind::DefaultRoutes,
                           .gateway = "192.168.1.1",
                           .defaults = {{"192.168.1.1", "7", "25"}, {"10.0.0.1", "9", "600"}}};
const UndoRecord kTun{.kind = Kind::TunRoute, .prefix = "0.0.0.0/0", .nexthop = "10.8.0.1", .iface = "VANTEL VPN"};
// The empty next hop has to come back as an empty string, with the record kept.
const UndoRecord kV6{.kind = Kind::TunRoute, .prefix = "::/0", .nexthop = "", .iface = "VANTEL VPN"};
const UndoRecord kDNS{.kind = Kind::AdapterDNS, .adapter = "VANTEL VPN"};
const UndoRecord kProfile{.kind = Kind::Profile, .adapter = "VANTEL VPN"};

TEST(UndoJournalFormat, EveryRecordReadsBackAsWritten) {
  UndoRecord odd = kDNS;
  // A quote, a line break and a backslash all need escaping in JSON. A raw line break here would
  // split the record in two and raise the count of line ends below from 7 to 8.
  odd.adapter = "a \"quoted\"\nname\\";
  std::string text;
  uint64_t id = 0;
  // The id is raised before use, so the records get 1 to 7 and live[i] holds id i + 1.
  for (const UndoRecord& r : {kLan, kDefaults, kTun, kV6, kDNS, kProfile, odd}) text += encodeRecord(++id, r);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);  // one line each, whatever the names hold
  const ParsedJournal j = parseJournal(text);
  ASSERT_EQ(j.live.size(), 7u);
  EXPECT_TRUE(j.skipped.empty());
  EXPECT_FALSE(j.tornTail);
  EXPECT_EQ(j.live[1].record, kDefaults);
  EXPECT_EQ(j.live[3].record, kV6);
  EXPECT_EQ(j.live[6].record, odd);
  EXPECT_EQ(j.maxId, 7u);
}

TEST(UndoJournalFormat, DamagedAndForeignLines) {
  const std::string lan = encodeRecord(1, kLan);
  const std::string tun = encodeRecord(2, kTun);
  struct Case {
    const char* name;
    std::string text;
    size_t live;
    size_t skipped;
    bool torn;
  };
  // A line counts only once its line end is there: cutting just the final newline off tun leaves
  // whole JSON, yet it is torn, and torn is not counted as skipped. Blank lines and cross-outs are
  // not skipped lines either. A higher version alone does not reject a line; an unknown op or a
  // missing field does.
  const Case cases[] = {
      {"empty", "", 0, 0, false},
      {"blank lines", "\n\n", 0, 0, false},
      {"torn last line is ignored", lan + tun.substr(0, 20), 1, 0, true},
      {"torn line that happens to be valid JSON is still ignored", lan + tun.substr(0, tun.size() - 1), 1, 0, true},
      {"garbage in the middle is skipped", lan + "}{ not json\n" + tun, 2, 1, false},
      {"no version", lan + R"({"id":5,"op":"lan_route","prefix":"1.2.3.4/32","nexthop":"1.1.1.1"})" "\n", 1, 1, false},
      {"missing field", R"({"v":1,"id":5,"op":"lan_route","prefix":"1.2.3.4/32"})" "\n" + tun, 1, 1, false},
      {"unknown op of a later version", R"({"v":2,"id":9,"op":"firewall_rule","rule":"x"})" "\n" + tun, 1, 1, false},
      {"later version, known op, extra fields",
       R"({"v":3,"id":9,"op":"adapter_dns","adapter":"VANTEL VPN","family":"ipv6"})" "\n", 1, 0, false},
      {"not an object", "[1,2]\n42\n" + tun, 1, 2, false},
      {"crossed out", lan + tun + encodeDone(1), 1, 0, false},
      {"CRLF line ends", "\r\n" + lan.substr(0, lan.size() - 1) + "\r\n", 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedJournal j = parseJournal(c.text);
    EXPECT_EQ(j.live.size(), c.live);
    EXPECT_EQ(j.skipped.size(), c.skipped) << ::testing::PrintToString(j.skipped);
    EXPECT_EQ(j.tornTail, c.torn);
  }
  // The table checks only how many records remain; this checks which one. Id 1 is kLan, so kTun
  // must stay.
  const ParsedJournal crossed = parseJournal(lan + tun + encodeDone(1));
  ASSERT_EQ(crossed.live.size(), 1u);
  EXPECT_EQ(crossed.live[0].record, kTun);
}

TEST(UndoJournalFormat, RecordsCarryTheBootOfTheirSession) {
  const auto session = [](uint64_t id, const char* boot) {
    return encodeRecord(id, UndoRecord{.kind = Kind::Session, .boot = boot});
  };
  // A record takes the boot of the nearest session line above it, so kLan, which has none, gets an
  // empty one. Session lines use up ids too: three live records, but a highest id of 5.
  const ParsedJournal j = parseJournal(encodeRecord(1, kLan) + session(2, "boot-a") + encodeRecord(3, kTun) +
                                       session(4, "boot-b") + encodeRecord(5, kDNS));
  ASSERT_EQ(j.live.size(), 3u);  // a session line is no change
  EXPECT_EQ(j.live[0].boot, "");
  EXPECT_EQ(j.live[1].boot, "boot-a");
  EXPECT_EQ(j.live[2].boot, "boot-b");
  EXPECT_EQ(j.live[2].record, kDNS);
  EXPECT_EQ(j.maxId, 5u);
}

TEST(UndoJournalFormat, SameBoot) {
  struct Case {
    const char* a;
    const char* b;
    // Numeric boots match within a tolerance, in either order: 119 apart is the same boot, 3600
    // apart is not. The rows leave the exact limit between those open.
    bool same;
  } cases[] = {
      {"5b1f0c3e-8d7a-4c1e-9f57-1e2d3c4b5a69", "5b1f0c3e-8d7a-4c1e-9f57-1e2d3c4b5a69", true},
      {"5b1f0c3e-8d7a-4c1e-9f57-1e2d3c4b5a69", "0d9e8f7a-8d7a-4c1e-9f57-1e2d3c4b5a69", false},
      {"1766048000", "1766048119", true},  // boot times a clock correction apart
      {"1766048119", "1766048000", true},
      {"1766048000", "1766051600", false},  // an hour apart: another boot
      {"1766048000", "x1766048000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(SameBoot(c.a, c.b), c.same);
  }
}

}  // namespace
}  // namespace service
