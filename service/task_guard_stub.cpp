// STAND-IN task guard, to be deleted when the tunnel's own guard (with its
// call trace) is linked instead. Same signature and log line.
#include <exception>
#include <functional>
#include <string_view>

#include "base/log.h"

namespace service {

void recoverTask(std::string_view name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    base::Logf("[vantelsvc] PANIC in {}: {}\n(no call trace)", name, e.what());
  } catch (...) {
    base::Logf("[vantelsvc] PANIC in {}: unknown fault\n(no call trace)", name);
  }
}

}  // namespace service
