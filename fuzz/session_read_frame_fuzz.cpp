// Any bytes a server sends, read as frames through a session. The first
// input byte chooses how many leading data frames are sealed properly, so the
// fuzzer also reaches the paths after a frame that opens.
#include <cstdlib>

#include "glint1/client_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const base::Bytes key(32, 0x5c);
  glint1::ClientSession peer(std::move(*glint1::Session::NewSession(key)), {});
  glint1::ClientSession client(std::move(*glint1::Session::NewSession(key)), {});

  base::MemWriter w;
  for (int i = 0; i < (data[0] & 3); ++i) {
    const base::Bytes pkt(static_cast<size_t>(20 + i), static_cast<uint8_t>(i));
    (void)peer.WriteFrame(w, glint1::TypeData, glint1::TunStreamID, pkt);
  }
  w.out.insert(w.out.end(), data + 1, data + size);

  base::MemReader r(w.out);
  for (;;) {
    const uint64_t seq = client.seal().decryptSeq();
    auto f = client.ReadFrame(r);
    if (!f) {
      // A frame that does not open leaves the receive counter where it was.
      if (f.error().Is(glint1::ErrDecrypt()) && client.seal().decryptSeq() != seq) std::abort();
      break;
    }
    if (f->payload.size() > glint1::MaxPayloadSize) std::abort();
  }
  return 0;
}
