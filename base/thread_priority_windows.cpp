#include <windows.h>

#include "base/thread_priority.h"

namespace base {

Status SetForwardingLevel(ForwardingLevel level) {
  // Two steps above normal: ahead of ordinary threads and of most of their
  // dynamic boosts, below the real-time class. A heavy thread is at normal,
  // where the foreground application's own threads compete with it fairly.
  const int priority = level == ForwardingLevel::Ordinary ? THREAD_PRIORITY_NORMAL : THREAD_PRIORITY_HIGHEST;
  if (!::SetThreadPriority(::GetCurrentThread(), priority)) {
    return Fail(fmt::format("raise thread priority: error {}", ::GetLastError()));
  }
  return {};
}

ThreadUseMeter::ThreadUseMeter() = default;
ThreadUseMeter::~ThreadUseMeter() = default;

ThreadUse ThreadUseMeter::Now() const {
  // Windows does not say how long a thread waited for a processor.
  FILETIME created, exited, kernel, user;
  if (!::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user)) return {};
  const auto ticks = [](const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return {std::chrono::nanoseconds((ticks(kernel) + ticks(user)) * 100), std::chrono::nanoseconds{0}};  // 100 ns units
}

}  // namespace base
