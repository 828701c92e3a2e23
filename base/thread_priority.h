// Scheduling of the threads that carry a tunnel's packets.
//
// Every packet, a ping's or a keystroke's included, passes through a few of
// the tunnel's threads in turn. On a machine whose cores are busy, each of
// those threads would otherwise wait its turn behind the user's programs at
// every hand-off, a millisecond or more each. Raised, a thread runs as soon
// as its packet is there, ahead of ordinary threads.
//
// Only a light thread is raised: one that spends a small share of its time
// on a core (pings, typing, the acknowledgements of a download). A thread
// that keeps a core busy (a bulk transfer, or a server flooding us) runs at
// the ordinary policy, so the user's own programs get their fair share of
// the machine while a transfer runs, and a light thread of the same tunnel
// still pre-empts it. A heavy thread steps down within one window and stays
// down for a hold after its last heavy window, so a flood that pauses now
// and then cannot keep a raised core either.
//
// A thread's share is taken of the time it wanted a core: a thread that
// was ready but waited behind other programs (on a busy machine, once it
// runs at the ordinary policy) is as heavy as one that ran all along.
//
// A quiet tunnel's threads wait at the ordinary policy (Linux). Linux wakes
// a real-time thread on the core it last ran on even when that core sleeps,
// and never on a core where a real-time thread of its level or above runs
// (the one that woke it, say); an ordinary thread is placed with the whole
// machine in view. On a two-core virtual machine, where waking a sleeping
// core takes 50-100 us, an idle ping's four hand-offs (to the client, the
// server, the client, the pinging program) crossed cores 2.6-3.5 times on
// average with real-time readers, 1.2-1.3 times at the ordinary policy. The
// raise pays only when traffic keeps the cores busy, and then the light
// threads of the tunnel take it.
#pragma once

#include <atomic>
#include <chrono>

#include "base/error.h"

namespace base {

enum class ForwardingLevel {
  Ordinary,  // Linux: SCHED_OTHER, nice 0; Windows: THREAD_PRIORITY_NORMAL
  Light,     // Linux: SCHED_FIFO 1; Windows: THREAD_PRIORITY_HIGHEST
};

// Puts the calling thread at a forwarding level: the lowest real-time
// priority on Linux (processes it starts get the ordinary policy back), near
// the top of the ordinary range on Windows. Fails, leaving the thread as it
// was, where the system does not allow it (no privilege).
Status SetForwardingLevel(ForwardingLevel level);

// The forwarding threads of one tunnel: whether it carries traffic.
class ForwardingGroup {
 public:
  // How long the group stays active after the last window in which one of
  // its threads used a noticeable share.
  static constexpr std::chrono::milliseconds kHold{100};

  void MarkActive(std::chrono::steady_clock::time_point now) {
    activeUntilNs_.store((now + kHold).time_since_epoch().count(), std::memory_order_relaxed);
  }
  bool Active(std::chrono::steady_clock::time_point now) const {
    return now.time_since_epoch().count() < activeUntilNs_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<std::chrono::steady_clock::rep> activeUntilNs_{0};
};

// A thread's time so far: on a core, and ready but waiting for one (zero
// where the system does not say).
struct ThreadUse {
  std::chrono::nanoseconds ran{0};
  std::chrono::nanoseconds waitedToRun{0};
};

// Reads the calling thread's use; made on the thread it measures.
class ThreadUseMeter {
 public:
  ThreadUseMeter();
  ~ThreadUseMeter();
  ThreadUseMeter(const ThreadUseMeter&) = delete;
  ThreadUseMeter& operator=(const ThreadUseMeter&) = delete;
  ThreadUse Now() const;

 private:
  int fd_ = -1;  // Linux: the thread's own scheduler statistics
};

// The choice of level, apart from clocks and the system: fed one window at
// a time by the thread it decides for.
class ForwardingPolicy {
 public:
  // A thread that used this share of a window or more keeps its group
  // active (a ping every 10 ms, or typing, uses under a hundredth).
  static constexpr int kActiveSharePercent = 5;
  // A thread that wanted a core for this share of a window or more is
  // heavy: a bulk transfer's threads want nearly all of one.
  static constexpr int kHeavySharePercent = 40;
  // How long a heavy thread stays at the ordinary policy after its last
  // heavy window.
  static constexpr std::chrono::milliseconds kHeavyHold{100};
#ifdef _WIN32
  // Windows picks an idle processor for a woken thread the same way at
  // every priority, so the raise costs a quiet tunnel nothing there.
  static constexpr bool kQuietAtOrdinary = false;
#else
  static constexpr bool kQuietAtOrdinary = true;
#endif

  // The level for the next window, given the window that ended at now: its
  // length and the thread's use in it.
  ForwardingLevel Review(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds span,
                         ThreadUse used, ForwardingGroup& group);

 private:
  std::chrono::steady_clock::time_point heavyUntil_{};
};

// A forwarding thread's level, kept by the thread itself: it starts light
// and is reviewed once per window.
class ForwardingPriority {
 public:
#ifdef _WIN32
  // Windows counts thread times in clock ticks (15.6 ms).
  static constexpr std::chrono::milliseconds kWindow{64};
#else
  static constexpr std::chrono::milliseconds kWindow{10};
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

  // Whether the system let the thread be raised at all.
  bool raised() const { return raised_; }
  ForwardingLevel level() const { return level_; }

 private:
  void review(std::chrono::steady_clock::time_point now);

  ForwardingGroup own_;
  ForwardingGroup* group_;
  ThreadUseMeter meter_;
  ForwardingPolicy policy_;
  bool raised_ = false;
  ForwardingLevel level_ = ForwardingLevel::Light;
  std::chrono::steady_clock::time_point windowStart_, windowEnd_;
  ThreadUse useStart_;
};

}  // namespace base
