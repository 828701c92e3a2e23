// Any bytes a local client writes on the pipe reach the command decoder:
// it must never crash, and whatever it accepts must write back and read
// again as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ipc/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto cmd = ipc::DecodeCommand(line);
  if (cmd) {
    const std::string again = ipc::EncodeCommand(*cmd);
    auto back = ipc::DecodeCommand(again);
    if (!back || !(*back == *cmd)) std::abort();
  } else if (cmd.error().message().empty()) {
    std::abort();
  }
  auto evt = ipc::DecodeEvent(line);
  if (evt) {
    auto back = ipc::DecodeEvent(ipc::EncodeEvent(*evt));
    if (!back || !(*back == *evt)) std::abort();
  }
  return 0;
}
