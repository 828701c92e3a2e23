#include "base/thread_priority.h"

namespace base {

ForwardingPriority::ForwardingPriority() {
  raised_ = SetForwardingLevel(ForwardingLevel::Light).has_value();
  if (!raised_) return;
  windowStart_ = std::chrono::steady_clock::now();
  windowEnd_ = windowStart_ + kWindow;
  cpuStart_ = ThreadCpuTime();
}

void ForwardingPriority::review(std::chrono::steady_clock::time_point now) {
  const auto cpu = ThreadCpuTime();
  // A long wait (an idle tunnel) counts as one window: the thread is light.
  const bool busy = (cpu - cpuStart_) * 2 > now - windowStart_;
  if (busy != bulk_ && SetForwardingLevel(busy ? ForwardingLevel::Bulk : ForwardingLevel::Light)) bulk_ = busy;
  windowStart_ = now;
  windowEnd_ = now + kWindow;
  cpuStart_ = cpu;
}

}  // namespace base
