// Output of route print and of the DNS query, and the texts checked beside
// them (split routes, endpoints): any bytes, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/net/netconfig.h"
#include "service/net/netutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto gw = service::parseDefaultGateway(text)) {
    if (gw->empty() || text.find(*gw) == std::string_view::npos) std::abort();
  }
  for (const std::string& ip : service::parseDNSServers(text)) {
    auto parsed = service::ParseIP(ip);
    if (!parsed || !parsed->is4 || parsed->String() != ip) std::abort();
  }
  (void)service::CheckCIDR(text);
  (void)service::HostPart(text);
  (void)service::TrimSpace(text);
  return 0;
}
