/*
 * Runs a callable and turns an exception that escapes it into one log entry; only the task guard
 * adds the throw trace.
 */
#include "service/task_guard.h"

#include <exception>
#include <string>

#include "base/log.h"
#include "service/task_guard_trace.h"

namespace service {

void recoverTask(std::string_view name, const std::function<void()>& fn) {
  // Filled inside the handlers because e.what() may not outlive the exception, while logging
  // happens after them.
  std::string what;
  try {
    fn();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown fault";
  }
  base::Logf("[vantelsvc] PANIC in {}: {}\n{}", name, what, detail::LastThrowTrace());
}

void guardedStep(std::string_view what, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    base::Logf("[vantelsvc] cleanup: {} failed: {}", what, e.what());
  } catch (...) {
    base::Logf("[vantelsvc] cleanup: {} failed: unknown fault", what);
  }
}

}  // namespace service
