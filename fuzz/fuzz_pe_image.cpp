// The PE reader on hostile files: the certificate table and the version
// resource of whatever the download delivered.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "platform/pe_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::istringstream a(bytes);
  (void)platform::PeFileVersion(a);
  std::istringstream b(bytes);
  (void)platform::PeSignatureBlob(b);
  return 0;
}
