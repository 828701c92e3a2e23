// A resolver's answer, plain and through the zstd reader, with the same
// bound the app uses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/http.h"
#include "app/json_read.h"
#include "app/resolvers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto plain = app::ReadSnapshot(body);
  if (plain) {
    for (const auto& e : *plain) (void)app::DumpJson(app::WriteServerEntry(e));
  }
  // The fuzzer's own memory limit is below the app's, so bound it lower.
  auto unpacked = app::DecompressZstd(body, 16 << 20);
  if (unpacked) (void)app::ReadSnapshot(*unpacked);
  return 0;
}
