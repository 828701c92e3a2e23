#include <sched.h>

#include <cerrno>
#include <cstring>

#include "base/thread_priority.h"

namespace base {

Status RaiseForForwarding() {
  // The lowest real-time priority is enough to run ahead of every ordinary
  // thread, and leaves the system's own real-time threads ahead of ours.
  // Reset on fork: a program started from this thread runs as usual.
  sched_param p{};
  p.sched_priority = 1;
  if (::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &p) != 0) {
    return Fail(std::string("raise thread priority: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace base
