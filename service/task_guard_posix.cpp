// The throw-site trace on POSIX: the C++ runtime's __cxa_throw is wrapped
// (found with dlsym(RTLD_NEXT)) to record the raw call addresses with Boost
// stacktrace; names are looked up only when a fault is logged.
#include <cxxabi.h>
#include <dlfcn.h>

#include <optional>
#include <sstream>
#include <typeinfo>

#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace.hpp>

#include "service/task_guard_trace.h"

namespace {

// The trace of the most recent throw on this thread. Recording it at the
// throw is the only way to know where a fault came from: by the time the
// guard catches it, the stack between has been unwound.
thread_local std::optional<boost::stacktrace::stacktrace> lastThrowTrace;

}  // namespace

namespace __cxxabiv1 {
using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

extern "C" void __cxa_throw(void* obj, std::type_info* type, void (*dest)(void*)) {
  static CxaThrow real = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  lastThrowTrace.emplace();
  real(obj, type, dest);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1

namespace service::detail {

std::string LastThrowTrace() {
  std::ostringstream trace;
  if (lastThrowTrace) trace << *lastThrowTrace;
  return trace.str();
}

}  // namespace service::detail
