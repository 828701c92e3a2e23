#include <windows.h>

#include "base/thread_priority.h"

namespace base {

Status RaiseForForwarding() {
  // The top of the ordinary range: ahead of every ordinary thread, boosted
  // or not, and below the real-time class.
  if (!::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) {
    return Fail(fmt::format("raise thread priority: error {}", ::GetLastError()));
  }
  return {};
}

}  // namespace base
