// The tray's icon reader.
#include <cstddef>
#include <cstdint>
#include <span>

#include "app/icon.h"

// Runs the icon decoder on raw bytes, ignoring its result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)app::DecodeIco(std::span<const uint8_t>(data, size));
  // Zero lets libFuzzer keep undecodable inputs too.
  return 0;
}
