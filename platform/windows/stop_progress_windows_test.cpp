/*
 * Runs a pending stop against a recorder that stands in for the service manager. Reports arrive
 * both from the test's own calls and from the progress object's thread, so the recorder locks its
 * list and wakes the waiter on each arrival.
 */
#include "platform/windows/stop_progress_windows.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::win {
namespace {

using namespace std::chrono_literals;

class Recorder {
 public:
  void Put(const ServiceStatus& s) {
    std::lock_guard lock(mu_);
    got_.push_back(s);
    cv_.notify_all();
  }
  // Waits (generously) until n statuses have come.
  std::vector<ServiceStatus> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // On timeout the shorter list is returned, so callers check the size before indexing.
    cv_.wait_for(lock, 60s, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceStatus> got_;
};

TEST(StopProgress, APendingStopKeepsReportingProgressUntilStopped) {
  Recorder rec;
  {
    StopProgress progress([&](const ServiceStatus& s) { rec.Put(s); }, 20ms, 5000);
    progress.Report(ServiceStatus{.State = SvcState::Running, .AcceptsStopShutdown = true});
    progress.Report(ServiceStatus{.State = SvcState::StopPending});
    // Four entries are Running and then checkpoints 1, 2 and 3, so the index equals the checkpoint
    // from entry 1 on.
    const auto pending = rec.WaitFor(4);
    ASSERT_GE(pending.size(), 4u);
    EXPECT_EQ(pending[0], (ServiceStatus{.State = SvcState::Running, .AcceptsStopShutdown = true}));
    for (size_t i = 1; i < pending.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(pending[i].State, SvcState::StopPending);
      EXPECT_EQ(pending[i].CheckPoint, i) << "checkpoints rise by one from 1";
      EXPECT_EQ(pending[i].WaitHint, 5000u);
    }
    progress.Report(ServiceStatus{.State = SvcState::Stopped, .ExitCode = 3});
    // Report calls the sink before it returns, so waiting for zero entries is enough to see the
    // stop.
    const auto all = rec.WaitFor(0);
    EXPECT_EQ(all.back(), (ServiceStatus{.State = SvcState::Stopped, .ExitCode = 3}));
  }
  // Gone: the last word stays the stop.
  const auto after = rec.WaitFor(0);
  EXPECT_EQ(after.back(), (ServiceStatus{.State = SvcState::Stopped, .ExitCode = 3}));
}

}  // namespace
}  // namespace platform::win
