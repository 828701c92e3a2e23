#include "base/thread_priority.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

int Policy() { return ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; }

TEST(RaiseForForwarding, RaisesOnlyTheCallerAndNotWhatItStarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a real-time policy";
  int raised = -1, child = -1;
  bool ok = false;
  std::thread([&] {
    ok = RaiseForForwarding().has_value();
    raised = Policy();
    sched_param p{};
    (void)::sched_getparam(0, &p);
    if (p.sched_priority != 1) raised = -2;
    // A program started from a forwarding thread must not inherit its
    // priority.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(Policy() == SCHED_OTHER ? 0 : 1);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) child = WEXITSTATUS(status);
  }).join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(raised, SCHED_FIFO);
  EXPECT_EQ(child, 0) << "the child kept the real-time policy";
  EXPECT_EQ(Policy(), SCHED_OTHER) << "the thread that did not ask was raised too";
}

TEST(RaiseForForwarding, WithoutThePrivilegeFailsAndLeavesTheThreadAsItWas) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may always raise";
  Status st;
  int after = -1;
  std::thread([&] {
    st = RaiseForForwarding();
    after = Policy();
  }).join();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("raise thread priority"), std::string::npos) << st.error().message();
  EXPECT_EQ(after, SCHED_OTHER);
}

}  // namespace
}  // namespace base
