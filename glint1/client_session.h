// A GLINT/1 client session: the sealed channel and the policy that the
// server's hello carried, with the frame operations bound to them.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/io.h"
#include "glint1/frame.h"
#include "glint1/session.h"

namespace glint1 {

// Owned by the tunnel session; frames are written under the tunnel's write
// lock and read by one task at a time.
class ClientSession {
 public:
  ClientSession(std::unique_ptr<Session> seal, base::Bytes policy)
      : seal_(std::move(seal)), policy_(std::move(policy)) {}

  const base::Bytes& Policy() const { return policy_; }
  void SetPolicy(base::Bytes p) { policy_ = std::move(p); }

  // Like the plain WriteFrame, but a non-empty TypeData payload is sealed
  // first. sealDst, when given, lends its storage for the sealed bytes.
  base::Status WriteFrameSealTo(base::Writer& w, uint8_t typ, uint32_t streamID, base::ByteView payload,
                                base::Bytes* sealDst);
  base::Status WriteFrame(base::Writer& w, uint8_t typ, uint32_t streamID, base::ByteView payload) {
    return WriteFrameSealTo(w, typ, streamID, payload, nullptr);
  }
  // Like the plain ReadFrame, but a non-empty TypeData payload comes back
  // opened; one that does not open gives ErrDecrypt() and nothing else.
  base::Result<Frame> ReadFrame(base::Reader& r);

  // ReadFrame for a stream of many frames: the same results and errors, but
  // read through reader's reused buffer and opened where they lie.
  base::Result<FrameView> ReadFrame(FrameReader& reader);

  Session& seal() { return *seal_; }

 private:
  std::unique_ptr<Session> seal_;
  base::Bytes policy_;
};

}  // namespace glint1
