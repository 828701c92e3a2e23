#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/thread_priority.h"

namespace base {

Status SetForwardingLevel(ForwardingLevel level) {
  // The lowest real-time priority is enough to run ahead of every ordinary
  // thread, and leaves the system's own real-time threads ahead of ours.
  // Reset on fork: a program started from this thread runs as usual.
  sched_param p{};
  p.sched_priority = level == ForwardingLevel::Ordinary ? 0 : 1;
  const int policy = level == ForwardingLevel::Ordinary ? SCHED_OTHER : SCHED_FIFO;
  if (::sched_setscheduler(0, policy | SCHED_RESET_ON_FORK, &p) != 0) {
    return Fail(std::string("raise thread priority: ") + std::strerror(errno));
  }
  return {};
}

ThreadUseMeter::ThreadUseMeter() {
  // The thread's scheduler statistics: nanoseconds on a core, nanoseconds
  // ready and waiting for one, and time slices. Opened once, read with one
  // pread per window.
  fd_ = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
}

ThreadUseMeter::~ThreadUseMeter() {
  if (fd_ >= 0) ::close(fd_);
}

ThreadUse ThreadUseMeter::Now() const {
  if (fd_ >= 0) {
    char buf[96];
    const ssize_t n = ::pread(fd_, buf, sizeof buf - 1, 0);
    unsigned long long ran = 0, waited = 0;
    if (n > 0) {
      buf[n] = '\0';
      if (std::sscanf(buf, "%llu %llu", &ran, &waited) == 2) {
        return {std::chrono::nanoseconds(ran), std::chrono::nanoseconds(waited)};
      }
    }
  }
  // Without /proc: the time on a core alone.
  timespec ts{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return {};
  return {std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec), std::chrono::nanoseconds{0}};
}

}  // namespace base
