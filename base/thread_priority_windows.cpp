#include <windows.h>

#include "base/thread_priority.h"

namespace base {

Status SetForwardingLevel(ForwardingLevel level) {
  // The top of the ordinary range: ahead of every ordinary thread, boosted
  // or not, and below the real-time class.
  const int priority = level == ForwardingLevel::Ordinary ? THREAD_PRIORITY_NORMAL
                       : level == ForwardingLevel::Bulk   ? THREAD_PRIORITY_HIGHEST
                                                          : THREAD_PRIORITY_TIME_CRITICAL;
  if (!::SetThreadPriority(::GetCurrentThread(), priority)) {
    return Fail(fmt::format("raise thread priority: error {}", ::GetLastError()));
  }
  return {};
}

std::chrono::nanoseconds ThreadCpuTime() {
  FILETIME created, exited, kernel, user;
  if (!::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user)) return std::chrono::nanoseconds{0};
  const auto ticks = [](const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return std::chrono::nanoseconds((ticks(kernel) + ticks(user)) * 100);  // in units of 100 ns
}

}  // namespace base
