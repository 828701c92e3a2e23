// What the listener does with the service's bytes: split lines, check
// UTF-8, read JSON, write it back for the page.
#include <cstddef>
#include <cstdint>

#include "app/ipc_client.h"
#include "app/json_read.h"
#include "base/io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::MemReader r(base::ByteView(data, size));
  app::LineReader lines(r, 4096);
  for (;;) {
    auto line = lines.ReadLine();
    if (!line) break;
    auto v = app::ReadJson(*line);
    if (v) (void)app::DumpJson(*v);
  }
  return 0;
}
