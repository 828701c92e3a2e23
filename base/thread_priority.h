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
//
// A quiet tunnel's threads wait at the ordinary policy (Linux). Linux wakes
// a real-time thread on the core it last ran on even when that core sleeps,
// and never on a core where a real-time thread of its level or above runs
// (the one that woke it, say); an ordinary thread is placed with the whole
// machine in view. On a two-core virtual machine, where waking a sleeping
// core takes 50-100 us, an idle ping's four hand-offs (to the client, the
// server, the client, the pinging program) crossed cores 2.6-3.5 times on
// average with real-time readers, 1.2-1.3 times at the ordinary policy. The
// raise pays only when the tunnel's traffic keeps the cores busy, and then
// every thread of the tunnel takes it.
#pragma once

#include <atomic>
#include <chrono>

#include "base/error.h"

namespace base {

enum class ForwardingLevel {
  Ordinary,  // Linux: SCHED_OTHER; Windows: THREAD_PRIORITY_NORMAL
  Bulk,      // Linux: SCHED_FIFO 1; Windows: THREAD_PRIORITY_HIGHEST
  Light,     // Linux: SCHED_FIFO 2; Windows: THREAD_PRIORITY_TIME_CRITICAL
};

// Puts the calling thread at a forwarding level: the lowest real-time
// priorities on Linux (processes it starts get the ordinary policy back),
// the top of the ordinary range on Windows. Fails, leaving the thread as it
// was, where the system does not allow it (no privilege).
Status SetForwardingLevel(ForwardingLevel level);

// The forwarding threads of one tunnel: whether its traffic keeps them
// busy. Each thread reports its own share of a core once per window.
class ForwardingGroup {
 public:
  // A thread that used this share of a window or more keeps the group busy
  // (a ping every 10 ms, or typing, uses under a hundredth).
  static constexpr int kBusySharePercent = 5;
  // How long the group stays busy after the last such window: longer than
  // the gaps between a working thread's reviews, so no thread of a running
  // transfer ever waits at the ordinary policy.
  static constexpr std::chrono::milliseconds kHold{100};

  void MarkBusy(std::chrono::steady_clock::time_point now) {
    busyUntilNs_.store((now + kHold).time_since_epoch().count(), std::memory_order_relaxed);
  }
  bool Busy(std::chrono::steady_clock::time_point now) const {
    return now.time_since_epoch().count() < busyUntilNs_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<std::chrono::steady_clock::rep> busyUntilNs_{0};
};

// CPU time the calling thread has used.
std::chrono::nanoseconds ThreadCpuTime();

// A forwarding thread's level, kept by the thread itself: it starts light,
// and after each window the thread spent more than half of on a core it is
// bulk until a window in which it did not. On Linux it waits at the
// ordinary policy while its group is not busy.
class ForwardingPriority {
 public:
#ifdef _WIN32
  // Windows counts thread times in clock ticks (15.6 ms).
  static constexpr std::chrono::milliseconds kWindow{64};
  // Windows picks an idle processor for a woken thread the same way at
  // every priority, so the raise costs a quiet tunnel nothing there.
  static constexpr bool kQuietAtOrdinary = false;
#else
  static constexpr std::chrono::milliseconds kWindow{10};
  static constexpr bool kQuietAtOrdinary = true;
#endif

  // Raises the calling thread to the light level; where that is refused the
  // thread stays as it was and Tick does nothing. A thread without a group
  // is a group of its own.
  explicit ForwardingPriority(ForwardingGroup* group = nullptr);

  // From the same thread, between batches: cheap (a clock read) except once
  // per window.
  void Tick() {
    if (!raised_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= windowEnd_) review(now);
  }

  bool raised() const { return raised_; }
  bool bulk() const { return level_ == ForwardingLevel::Bulk; }

 private:
  void review(std::chrono::steady_clock::time_point now);

  ForwardingGroup own_;
  ForwardingGroup* group_;
  bool raised_ = false;
  ForwardingLevel level_ = ForwardingLevel::Light;
  std::chrono::steady_clock::time_point windowStart_, windowEnd_;
  std::chrono::nanoseconds cpuStart_{0};
};

}  // namespace base
