// The update manifest and the version comparison of what it names.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto m = app::ReadManifest(body);
  if (m) {
    (void)app::IsNewer(m->version_name, "1.2.0");
    (void)app::IsNewer("1.2.0", m->version_name);
  }
  (void)app::ParseVersion(body);
  return 0;
}
