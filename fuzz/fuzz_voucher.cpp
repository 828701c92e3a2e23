// The voucher reader: any token text gives claims or an error text, and
// whatever it reads writes back as JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/json_read.h"
#include "app/resolvers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  auto claims = app::ReadVoucher(token);
  if (claims) {
    for (const auto& e : claims->servers) (void)app::DumpJson(app::WriteServerEntry(e));
  } else {
    (void)app::DumpJson(nlohmann::json(claims.error().message()));
  }
  return 0;
}
