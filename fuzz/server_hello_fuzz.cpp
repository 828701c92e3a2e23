// Any bytes a server sends as its hello, with and without a server key.
#include <cstdlib>

#include "glint1/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const base::Bytes key = [] {
    auto pub = glint1::Ed25519PublicKey(base::Bytes(32, 0x11));
    return base::Bytes(pub->begin(), pub->end());
  }();
  for (const base::ByteView k : {base::ByteView(), base::ByteView(key)}) {
    base::MemReader r(base::ByteView(data, size));
    glint1::G1State st;
    auto sh = glint1::ReadServerHelloG1(r, st, k);
    if (sh) {
      if (sh->Policy.size() > glint1::MaxPolicyLen) std::abort();
      if (size - r.remaining() != 18 + sh->Policy.size() + 64) std::abort();
    } else if (!st.Policy.empty()) {
      std::abort();  // nothing of a refused hello reaches the state
    }
  }
  return 0;
}
