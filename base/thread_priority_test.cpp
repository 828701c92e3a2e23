#include "base/thread_priority.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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

// Busy for three windows, giving the core back between windows so that a
// machine with one free core still runs the test.
void KeepBusy(ForwardingPriority& p) {
  for (int w = 0; w < 3; ++w) {
    const auto until = std::chrono::steady_clock::now() + ForwardingPriority::kWindow;
    while (std::chrono::steady_clock::now() < until) p.Tick();
    p.Tick();
  }
}

struct Seen {
  bool bulk = false;
  int policy = -1;
  int priority = -1;
};
Seen Now(const ForwardingPriority& p) { return {p.bulk(), Policy(), Priority()}; }

// A thread that keeps its core busy for a window falls below one that
// waits for its packets (the busy one keeps the group busy, so both stay
// raised), and rises again once it waits too.
TEST(ForwardingPriority, ABusyThreadStepsDownAndComesBackWhenItWaits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a real-time policy";
  ForwardingGroup group;
  Seen busy, waiting, rested, idle;
  std::atomic<bool> busyDone{false};
  std::thread light([&] {
    ForwardingPriority p(&group);
    // A little work at each wake-up, as a light direction does, while its
    // sibling carries a transfer.
    while (!busyDone.load()) {
      std::this_thread::sleep_for(ForwardingPriority::kWindow / 4);
      p.Tick();
    }
    waiting = Now(p);
  });
  std::thread([&] {
    ForwardingPriority p(&group);
    KeepBusy(p);
    busy = Now(p);
    busyDone = true;
    std::this_thread::sleep_for(ForwardingPriority::kWindow * 2);
    p.Tick();
    rested = Now(p);
  }).join();
  light.join();
  std::thread([&] {
    ForwardingPriority p;
    p.Tick();  // too soon to judge: stays as it started
    idle = Now(p);
  }).join();
  EXPECT_TRUE(busy.bulk);
  EXPECT_EQ(busy.priority, 1);
  EXPECT_FALSE(rested.bulk);
  EXPECT_EQ(rested.priority, 2) << "within the group's hold a rested thread is light, not ordinary";
  EXPECT_FALSE(waiting.bulk);
  EXPECT_EQ(waiting.policy, SCHED_FIFO) << "the light direction of a busy tunnel lost its raise";
  EXPECT_EQ(waiting.priority, 2);
  EXPECT_FALSE(idle.bulk);
  EXPECT_EQ(idle.priority, 2);
}

// Threads of a tunnel that carries next to nothing wait at the ordinary
// policy; when one of them gets busy, it and its siblings are raised again.
TEST(ForwardingPriority, AQuietGroupWaitsAtTheOrdinaryPolicyAndRisesWithTraffic) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a real-time policy";
  ForwardingGroup group;
  Seen quietA, quietB, loadedA, loadedB, afterA;
  std::atomic<int> phase{0};
  const auto waitFor = [&](int want) {
    while (phase.load() < want) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::thread b([&] {
    ForwardingPriority p(&group);
    // Pings' worth of work: a wake-up every window.
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(ForwardingPriority::kWindow);
      p.Tick();
    }
    quietB = Now(p);
    phase = 1;
    waitFor(2);
    std::this_thread::sleep_for(ForwardingPriority::kWindow);
    p.Tick();
    loadedB = Now(p);
    phase = 3;
  });
  std::thread([&] {
    ForwardingPriority p(&group);
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(ForwardingPriority::kWindow);
      p.Tick();
    }
    quietA = Now(p);
    waitFor(1);
    KeepBusy(p);
    loadedA = Now(p);
    phase = 2;
    waitFor(3);
    // Quiet for longer than the hold: ordinary again.
    std::this_thread::sleep_for(ForwardingGroup::kHold + ForwardingPriority::kWindow);
    p.Tick();
    afterA = Now(p);
  }).join();
  b.join();
  EXPECT_EQ(quietA.policy, SCHED_OTHER);
  EXPECT_EQ(quietB.policy, SCHED_OTHER);
  EXPECT_EQ(loadedA.policy, SCHED_FIFO);
  EXPECT_TRUE(loadedA.bulk);
  EXPECT_EQ(loadedB.policy, SCHED_FIFO) << "a busy sibling did not raise the quiet thread";
  EXPECT_EQ(loadedB.priority, 2);
  EXPECT_EQ(afterA.policy, SCHED_OTHER);
  EXPECT_FALSE(afterA.bulk);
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
