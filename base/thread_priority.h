// Scheduling of the threads that carry a tunnel's packets.
//
// Every packet, a ping's or a keystroke's included, passes through a few of
// the tunnel's threads in turn. On a machine whose cores are busy (the
// programs that fill the tunnel are the usual cause), each of those threads
// would otherwise wait its turn behind them at every hand-off, a
// millisecond or more each. Raised, the thread runs as soon as its packet is
// there, ahead of ordinary threads; it still blocks whenever it has nothing
// to do, so the rest of the machine gets the time the tunnel does not use.
//
// Raised threads of one level do not pre-empt each other: a thread that
// carries a bulk transfer would keep one that carries a ping's reply (or
// the transfer's acknowledgements) waiting until it blocks. So there are two
// levels, and a thread that keeps a core busy steps down to the lower one.
#pragma once

#include <chrono>

#include "base/error.h"

namespace base {

enum class ForwardingLevel {
  Bulk,   // Linux: SCHED_FIFO 1; Windows: THREAD_PRIORITY_HIGHEST
  Light,  // Linux: SCHED_FIFO 2; Windows: THREAD_PRIORITY_TIME_CRITICAL
};

// Puts the calling thread at a forwarding level: the lowest real-time
// priorities on Linux (processes it starts get the ordinary policy back),
// the top of the ordinary range on Windows. Fails, leaving the thread as it
// was, where the system does not allow it (no privilege).
Status SetForwardingLevel(ForwardingLevel level);

// CPU time the calling thread has used.
std::chrono::nanoseconds ThreadCpuTime();

// A forwarding thread's level, kept by the thread itself: it starts light,
// and after each window the thread spent more than half of on a core it is
// bulk until a window in which it did not.
class ForwardingPriority {
 public:
#ifdef _WIN32
  // Windows counts thread times in clock ticks (15.6 ms).
  static constexpr std::chrono::milliseconds kWindow{64};
#else
  static constexpr std::chrono::milliseconds kWindow{10};
#endif

  // Raises the calling thread to the light level; where that is refused the
  // thread stays as it was and Tick does nothing.
  ForwardingPriority();

  // From the same thread, between batches: cheap (a clock read) except once
  // per window.
  void Tick() {
    if (!raised_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= windowEnd_) review(now);
  }

  bool raised() const { return raised_; }
  bool bulk() const { return bulk_; }

 private:
  void review(std::chrono::steady_clock::time_point now);

  bool raised_ = false;
  bool bulk_ = false;
  std::chrono::steady_clock::time_point windowStart_, windowEnd_;
  std::chrono::nanoseconds cpuStart_{0};
};

}  // namespace base
