#include "platform/windows/stop_progress_windows.h"

namespace platform::win {

StopProgress::StopProgress(Sink sink, std::chrono::milliseconds every, uint32_t waitHint)
    : sink_(std::move(sink)), every_(every), waitHint_(waitHint) {}

StopProgress::~StopProgress() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  if (ticker_.joinable()) ticker_.join();
}

void StopProgress::Report(ServiceStatus s) {
  std::lock_guard lock(mu_);
  if (s.State == SvcState::StopPending) {
    pending_ = true;
    checkPoint_ = 1;
    s.CheckPoint = checkPoint_;
    s.WaitHint = waitHint_;
    if (!ticker_.joinable()) ticker_ = std::thread([this] { tick(); });
  } else {
    pending_ = false;
  }
  // Under the lock: a tick never lands after the state that ended it.
  sink_(s);
  cv_.notify_all();
}

void StopProgress::tick() {
  std::unique_lock lock(mu_);
  while (!quit_) {
    if (!pending_) {
      cv_.wait(lock, [&] { return quit_ || pending_; });
      continue;
    }
    const uint32_t at = checkPoint_;
    // Woken early by a new report: wait again from it.
    if (cv_.wait_for(lock, every_, [&] { return quit_ || !pending_ || checkPoint_ != at; })) continue;
    ++checkPoint_;
    sink_(ServiceStatus{.State = SvcState::StopPending, .CheckPoint = checkPoint_, .WaitHint = waitHint_});
  }
}

}  // namespace platform::win
