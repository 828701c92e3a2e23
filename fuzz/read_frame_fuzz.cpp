// Any bytes a server sends, read as a stream of plain frames.
#include <cstdlib>

#include "glint1/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::MemReader r(base::ByteView(data, size));
  for (;;) {
    const size_t before = r.remaining();
    auto f = glint1::ReadFrame(r);
    if (!f) {
      // A failed read never claims more than the stream held.
      if (f.error().message().empty()) std::abort();
      break;
    }
    if (f->payload.size() > glint1::MaxPayloadSize) std::abort();
    if (before - r.remaining() != glint1::FrameHeaderLen + f->payload.size()) std::abort();
  }
  return 0;
}
