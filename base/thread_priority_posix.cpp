#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "base/thread_priority.h"

namespace base {

Status SetForwardingLevel(ForwardingLevel level) {
  // The lowest real-time priorities are enough to run ahead of every
  // ordinary thread, and leave the system's own real-time threads ahead of
  // ours. Reset on fork: a program started from this thread runs as usual.
  sched_param p{};
  p.sched_priority = level == ForwardingLevel::Ordinary ? 0 : level == ForwardingLevel::Bulk ? 1 : 2;
  const int policy = level == ForwardingLevel::Ordinary ? SCHED_OTHER : SCHED_FIFO;
  if (::sched_setscheduler(0, policy | SCHED_RESET_ON_FORK, &p) != 0) {
    return Fail(std::string("raise thread priority: ") + std::strerror(errno));
  }
  return {};
}

std::chrono::nanoseconds ThreadCpuTime() {
  timespec ts{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return std::chrono::nanoseconds{0};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace base
