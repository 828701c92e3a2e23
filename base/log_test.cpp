/*
 * Checks the shape of log lines, the time prefix, delivery from several threads and the escaping
 * of control characters. The tests replace the process-wide sink through an object that puts the
 * old one back when its scope ends, so a failed assertion doesn't leave it in place.
 */
#include "base/log.h"

#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"

namespace base {
namespace {

// Collects whole lines as the sink receives them.
class RawSink {
 public:
  // The sink captures this, so the object must stay where it is while installed. It takes no lock
  // of its own, as LogLine makes its calls one at a time.
  RawSink() {
    prev_ = SetLogSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  // Runs before lines is destroyed, so the sink can't write to a dead vector. Microseconds are
  // switched off too, since that setting outlives the test.
  ~RawSink() {
    SetLogSink(std::move(prev_));
    SetLogMicroseconds(false);
  }
  std::vector<std::string> lines;

 private:
  LogSink prev_;
};

TEST(Log, OneLineWithTimePrefixAndOneLineFeed) {
  RawSink sink;
  Logf("[vantelsvc] route: add {}/32 via {}", "1.2.3.4", "192.168.1.1");
  LogLine("ends with feed\n");
  LogLine("first\nsecond");
  SetLogMicroseconds(true);
  LogLine("micro");
  ASSERT_EQ(sink.lines.size(), 4u);
  const std::regex sec(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  const std::regex usec(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} micro\n$)");
  EXPECT_TRUE(std::regex_search(sink.lines[0], sec)) << sink.lines[0];
  // The prefix without microseconds is 20 characters: 10 for the date, 8 for the time and 2
  // spaces.
  EXPECT_EQ(sink.lines[0].substr(20), "[vantelsvc] route: add 1.2.3.4/32 via 192.168.1.1\n");
  EXPECT_EQ(sink.lines[1].substr(20), "ends with feed\n");
  EXPECT_EQ(sink.lines[2].substr(20), "first\nsecond\n");
  EXPECT_TRUE(std::regex_match(sink.lines[3], usec)) << sink.lines[3];
}

// The prefix is in local time, so the zone is fixed first; tzset() makes the C library take up the
// new TZ.
TEST(Log, TimePrefixLayout) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2006-01-02 15:04:05.000123 UTC
  EXPECT_EQ(LogTimePrefix(1136214245000123LL, false), "2006/01/02 15:04:05 ");
  EXPECT_EQ(LogTimePrefix(1136214245000123LL, true), "2006/01/02 15:04:05.000123 ");
}

TEST(Log, LinesFromManyThreadsStayWhole) {
  testing::LogCapture cap;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Logf("thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  // All threads must finish before the lines are read: 4 threads with 200 lines each give the 800
  // expected below.
  for (auto& t : ts) t.join();
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 800u);
  // Anchored at both ends, so a line with a piece of another inside it, or cut short, doesn't
  // match.
  const std::regex whole(R"(^thread \d line \d+ x{100}$)");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

TEST(Log, EscapeControlKeepsOutsideInputOnOneLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"tab\tstays", "tab\tstays"},
      {"two\nlines\r\n", "two\\x0alines\\x0d\\x0a"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"esc\x1b[31m del\x7f", "esc\\x1b[31m del\\x7f"},
      {"utf-8 \xd0\xbf\xd1\x80\xd0\xb8 kept", "utf-8 \xd0\xbf\xd1\x80\xd0\xb8 kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeControl(c.in), c.want);
  }
}

}  // namespace
}  // namespace base
