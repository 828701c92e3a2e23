/*
 * Checks what the guard logs for a standard exception thrown several calls deep, for a task that
 * ends normally and for a thrown int, reading the entries back through a log capture.
 */
#include "service/task_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/testing/log_capture.h"

namespace service {
namespace {

// Kept out of line so that its name can appear in the trace; depth 3 makes four nested calls, the
// last of which throws.
[[gnu::noinline]] void ThrowDeepInside(int depth) {
  if (depth == 0) throw std::runtime_error("index out of range [5] with length 3");
  ThrowDeepInside(depth - 1);
}

TEST(RecoverTask, FaultIsLoggedWithTraceAndTheTaskEndsNormally) {
  base::testing::LogCapture log;
  bool after = false;
  std::thread t([&] {
    recoverTask("server-reader", [] { ThrowDeepInside(3); });
    after = true;  // the task goes on past the guard
  });
  // Joining first makes it safe to read after, which the thread writes without a lock.
  t.join();
  EXPECT_TRUE(after);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  EXPECT_TRUE(l.starts_with("[vantelsvc] PANIC in server-reader: index out of range [5] with length 3\n")) << l;
  // A real trace: several lines, naming where the fault was thrown.
  EXPECT_GE(std::count(l.begin(), l.end(), '\n'), 4) << l;
  EXPECT_NE(l.find("ThrowDeepInside"), std::string::npos) << l;
}

TEST(RecoverTask, NormalEndLogsNothing) {
  base::testing::LogCapture log;
  int ran = 0;
  recoverTask("keepalive", [&] { ++ran; });
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(log.lines().empty());
}

TEST(RecoverTask, NonStandardFault) {
  base::testing::LogCapture log;
  // An int is no std::exception, so this reaches the catch-all handler.
  recoverTask("connect", [] { throw 42; });
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("[vantelsvc] PANIC in connect: unknown fault\n"));
}

}  // namespace
}  // namespace service
