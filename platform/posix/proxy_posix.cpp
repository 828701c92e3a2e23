#include "platform/proxy.h"

namespace platform {

// curl's own defaults: the proxy variables of the environment.
std::optional<std::string> SystemProxyFor(const std::string&) { return std::nullopt; }

}  // namespace platform
