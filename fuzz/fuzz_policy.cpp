// parsePolicy takes any bytes from the server hello: it must never crash,
// and what it keeps must come from the block itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/net/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view block(reinterpret_cast<const char*>(data), size);
  const service::vpnPolicy p = service::parsePolicy(block);
  for (const auto& r : p.Routes) {
    if (block.find(r) == std::string_view::npos) std::abort();
  }
  for (const auto& d : p.DNS) {
    if (block.find(d) == std::string_view::npos) std::abort();
  }
  if (p.RoutesSet && block.find("ROUTES_SET=1") == std::string_view::npos) std::abort();
  if (p.DNSSet && block.find("DNS_SET=1") == std::string_view::npos) std::abort();
  return 0;
}
