#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/thread_priority.h"

namespace base {
namespace {

using namespace std::chrono_literals;

int Policy() { return ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; }
int Priority() {
  sched_param p{};
  return ::sched_getparam(0, &p) == 0 ? p.sched_priority : -1;
}

// Calls step until done says so, for at most a generous bound: the machine
// may be busy with other work, which only makes the wait longer.
bool Until(const std::function<bool()>& done, const std::function<void()>& step,
           std::chrono::seconds bound = 20s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    step();
    if (done()) return true;
  }
  return false;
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
  EXPECT_EQ(priority, 1) << "a new forwarding thread starts light, at the lowest real-time priority";
  EXPECT_EQ(child, 0) << "the child kept the real-time policy";
  EXPECT_EQ(Policy(), SCHED_OTHER) << "the thread that did not ask was raised too";
}

// A thread that keeps its core busy runs at the ordinary policy, and so
// does its quiet sibling once the traffic stops; while it is busy, the
// sibling that only wakes now and then for a little work (the replies, the
// acknowledgements) is raised.
TEST(ForwardingPriority, TheBusyThreadIsOrdinaryItsLightSiblingRaised) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a real-time policy";
  ForwardingGroup group;
  std::atomic<bool> busyDown{false}, stop{false};
  std::atomic<int> lightPolicy{-1};
  bool lightRaised = false, lightBackDown = false, busyStepped = false, busyRaisedAgain = false;
  int busyNice = -100;
  std::thread light([&] {
    ForwardingPriority p(&group);
    const auto wake = [&] {
      std::this_thread::sleep_for(1ms);
      p.Tick();
      lightPolicy = Policy();
    };
    // Raised while its sibling is busy (the sibling starts busy at once).
    lightRaised = Until([&] { return busyDown.load() && Policy() == SCHED_FIFO; }, wake);
    stop = true;
    // Back at the ordinary policy once the group has been quiet a while.
    lightBackDown = Until([&] { return Policy() == SCHED_OTHER; }, wake);
  });
  std::thread([&] {
    ForwardingPriority p(&group);
    // Spins: heavy from its first window on, and it stays heavy however
    // long it waits for a core on a busy machine.
    busyStepped = Until([&] { return Policy() == SCHED_OTHER; }, [&] { p.Tick(); });
    busyNice = ::getpriority(PRIO_PROCESS, 0);
    busyDown = true;
    Until([&] { return stop.load(); }, [&] {
      p.Tick();
      if (Policy() != SCHED_OTHER) busyRaisedAgain = true;
    });
  }).join();
  light.join();
  EXPECT_TRUE(busyStepped) << "the busy thread kept its raise";
  EXPECT_FALSE(busyRaisedAgain) << "a thread that stayed busy was raised again";
  EXPECT_EQ(busyNice, 0);
  EXPECT_TRUE(lightRaised) << "the light sibling of a busy thread was not raised; last policy " << lightPolicy.load();
  EXPECT_TRUE(lightBackDown) << "a quiet group stayed raised";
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

TEST(ThreadUseMeter, CountsWhatTheThreadRanAndWaited) {
  ThreadUse before, after;
  std::thread([&] {
    ThreadUseMeter m;
    before = m.Now();
    const auto end = std::chrono::steady_clock::now() + 20ms;
    while (std::chrono::steady_clock::now() < end) {
    }
    after = m.Now();
  }).join();
  EXPECT_GE(after.ran - before.ran, 5ms) << "20 ms of spinning";
  EXPECT_GE(after.waitedToRun, before.waitedToRun);
}

}  // namespace
}  // namespace base
