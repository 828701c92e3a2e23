#include "service/task_guard.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <typeinfo>

#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace.hpp>

#include "base/log.h"

namespace {

// The trace of the most recent throw on this thread. Recording it at the
// throw is the only way to know where a fault came from: by the time the
// guard catches it, the stack between has been unwound.
thread_local std::optional<boost::stacktrace::stacktrace> lastThrowTrace;

}  // namespace

namespace __cxxabiv1 {
using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

// Wraps the C++ runtime's throw: records the raw call addresses (cheap;
// names are looked up only when a fault is logged), then throws as usual.
extern "C" void __cxa_throw(void* obj, std::type_info* type, void (*dest)(void*)) {
  static CxaThrow real = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  lastThrowTrace.emplace();
  real(obj, type, dest);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1

namespace service {

void recoverTask(std::string_view name, const std::function<void()>& fn) {
  std::string what;
  try {
    fn();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown fault";
  }
  std::ostringstream trace;
  if (lastThrowTrace) trace << *lastThrowTrace;
  base::Logf("[vantelsvc] PANIC in {}: {}\n{}", name, what, trace.str());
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
