#include "base/thread_priority.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

int Policy() { return ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; }
int Priority() {
  sched_param p{};
  return ::sched_getparam(0, &p) == 0 ? p.sched_priority : -1;
}

TEST(ForwardingPriority, RaisesOnlyTheCallerAndNotWhatItStarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a real-time policy";
  int policy = -1, priority = -1, child = -1;
  bool raised = false;
  std::thread([&] {
    ForwardingPriority p;
    raised = p.raised();
    policy = Policy();
    priority = Priority();
    // A program started from a forwarding thread must not inherit its
    // priority.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(Policy() == SCHED_OTHER ? 0 : 1);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) child = WEXITSTATUS(status);
  }).join();
  EXPECT_TRUE(raised);
  EXPECT_EQ(policy, SCHED_FIFO);
  EXPECT_EQ(priority, 2) << "a new forwarding thread starts at the light level";
  EXPECT_EQ(child, 0) << "the child kept the real-time policy";
  EXPECT_EQ(Policy(), SCHED_OTHER) << "the thread that did not ask was raised too";
}

// A thread that keeps its core busy for a window falls below one that
// waits for its packets, and rises again once it waits too.
TEST(ForwardingPriority, ABusyThreadStepsDownAndComesBackWhenItWaits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a real-time policy";
  struct Seen {
    bool bulk = false;
    int priority = -1;
  };
  Seen busy, waiting, rested, idle;
  std::thread([&] {
    ForwardingPriority p;
    // Busy for three windows (it gives the core back between windows, so a
    // machine with one free core still runs the test).
    for (int w = 0; w < 3; ++w) {
      const auto until = std::chrono::steady_clock::now() + ForwardingPriority::kWindow;
      while (std::chrono::steady_clock::now() < until) p.Tick();
      p.Tick();
    }
    busy = {p.bulk(), Priority()};
    std::this_thread::sleep_for(ForwardingPriority::kWindow * 2);
    p.Tick();
    rested = {p.bulk(), Priority()};
  }).join();
  std::thread([&] {
    ForwardingPriority p;
    // A little work at each wake-up, as a light direction does.
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(ForwardingPriority::kWindow / 4);
      p.Tick();
    }
    waiting = {p.bulk(), Priority()};
  }).join();
  std::thread([&] {
    ForwardingPriority p;
    p.Tick();  // too soon to judge: stays as it started
    idle = {p.bulk(), Priority()};
  }).join();
  EXPECT_TRUE(busy.bulk);
  EXPECT_EQ(busy.priority, 1);
  EXPECT_FALSE(rested.bulk);
  EXPECT_EQ(rested.priority, 2);
  EXPECT_FALSE(waiting.bulk);
  EXPECT_EQ(waiting.priority, 2);
  EXPECT_FALSE(idle.bulk);
  EXPECT_EQ(idle.priority, 2);
}

TEST(ForwardingPriority, WithoutThePrivilegeFailsAndLeavesTheThreadAsItWas) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may always raise";
  Status st;
  bool raised = true;
  int after = -1;
  std::thread([&] {
    st = SetForwardingLevel(ForwardingLevel::Light);
    ForwardingPriority p;
    raised = p.raised();
    p.Tick();
    after = Policy();
  }).join();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("raise thread priority"), std::string::npos) << st.error().message();
  EXPECT_FALSE(raised);
  EXPECT_EQ(after, SCHED_OTHER);
}

}  // namespace
}  // namespace base
