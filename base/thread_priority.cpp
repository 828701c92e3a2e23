#include "base/thread_priority.h"

namespace base {

ForwardingPriority::ForwardingPriority(ForwardingGroup* group) : group_(group != nullptr ? group : &own_) {
  raised_ = SetForwardingLevel(ForwardingLevel::Light).has_value();
  if (!raised_) return;
  windowStart_ = std::chrono::steady_clock::now();
  windowEnd_ = windowStart_ + kWindow;
  cpuStart_ = ThreadCpuTime();
}

void ForwardingPriority::review(std::chrono::steady_clock::time_point now) {
  const auto cpu = ThreadCpuTime();
  // A long wait (an idle tunnel) counts as one window.
  const auto used = cpu - cpuStart_, span = now - windowStart_;
  if (used * 100 >= span * ForwardingGroup::kBusySharePercent) group_->MarkBusy(now);
  const ForwardingLevel level = kQuietAtOrdinary && !group_->Busy(now) ? ForwardingLevel::Ordinary
                                : used * 2 > span                      ? ForwardingLevel::Bulk
                                                                       : ForwardingLevel::Light;
  if (level != level_ && SetForwardingLevel(level)) level_ = level;
  windowStart_ = now;
  windowEnd_ = now + kWindow;
  cpuStart_ = cpu;
}

}  // namespace base
