#include "base/thread_priority.h"

#include <algorithm>

namespace base {

ForwardingLevel ForwardingPolicy::Review(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds span,
                                         ThreadUse used, ForwardingGroup& group) {
  // The share of its own time that the thread ran: time spent ready but
  // waiting for a core is left out, or a heavy thread that waits behind
  // other programs (once it runs at the ordinary policy) would look light.
  // (Clocks read apart can disagree by a little: the base is never less
  // than what it ran.)
  const auto own = std::max(span - used.waitedToRun, used.ran);
  if (used.ran * 100 >= own * kActiveSharePercent && used.ran.count() > 0) group.MarkActive(now);
  if (used.ran * 100 >= own * kHeavySharePercent && used.ran.count() > 0) heavyUntil_ = now + kHeavyHold;
  if (now < heavyUntil_) return ForwardingLevel::Ordinary;
  if (kQuietAtOrdinary && !group.Active(now)) return ForwardingLevel::Ordinary;
  return ForwardingLevel::Light;
}

ForwardingPriority::ForwardingPriority(ForwardingGroup* group) : group_(group != nullptr ? group : &own_) {
  raised_ = SetForwardingLevel(ForwardingLevel::Light).has_value();
  if (!raised_) return;
  windowStart_ = std::chrono::steady_clock::now();
  windowEnd_ = windowStart_ + kWindow;
  useStart_ = meter_.Now();
}

void ForwardingPriority::review(std::chrono::steady_clock::time_point now) {
  const ThreadUse use = meter_.Now();
  // A long wait (an idle tunnel) counts as one window.
  const ForwardingLevel level =
      policy_.Review(now, now - windowStart_,
                     {use.ran - useStart_.ran, use.waitedToRun - useStart_.waitedToRun}, *group_);
  if (level != level_ && SetForwardingLevel(level)) level_ = level;
  windowStart_ = now;
  windowEnd_ = now + kWindow;
  useStart_ = use;
}

}  // namespace base
