// GLINT/1 frames: a 9-byte header (type, stream ID, payload length, all
// big-endian) followed by the payload.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace glint1 {

inline constexpr uint32_t MaxPayloadSize = 32768;
inline constexpr size_t AEADOverhead = 16;
inline constexpr size_t MaxPolicyLen = 1024;
inline constexpr uint32_t ControlStreamID = 0;
inline constexpr uint32_t TunStreamID = 1;
inline constexpr uint8_t VersionByte = 1;
inline constexpr size_t FrameHeaderLen = 9;

inline constexpr uint8_t TypeOpen = 1;
inline constexpr uint8_t TypeData = 2;
inline constexpr uint8_t TypeClose = 3;
inline constexpr uint8_t TypeKeepalive = 4;
inline constexpr uint8_t TypeRekeyRequest = 5;
inline constexpr uint8_t TypeRekeyAck = 6;
inline constexpr uint8_t TypePolicy = 7;
inline constexpr uint8_t TypeError = 8;
inline constexpr uint8_t TypeResume = 9;
inline constexpr uint8_t TypeVoucher = 10;
inline constexpr uint8_t TypeVoucherAck = 11;
inline constexpr uint8_t TypeResumeAck = 12;

// "glint1: payload length exceeds MaxPayloadSize"
const base::Error& errPayloadTooLarge();

struct FrameHeader {
  std::array<uint8_t, FrameHeaderLen> b{};

  uint8_t Type() const { return b[0]; }
  uint32_t StreamID() const { return load32(1); }
  uint32_t PayloadLen() const { return load32(5); }
  void SetFrameHeader(uint8_t typ, uint32_t streamID, uint32_t payloadLen) {
    b[0] = typ;
    store32(1, streamID);
    store32(5, payloadLen);
  }

 private:
  uint32_t load32(size_t at) const {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | uint32_t{b[at + 3]};
  }
  void store32(size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 24);
    b[at + 1] = static_cast<uint8_t>(v >> 16);
    b[at + 2] = static_cast<uint8_t>(v >> 8);
    b[at + 3] = static_cast<uint8_t>(v);
  }
};

struct Frame {
  uint8_t type = 0;
  uint32_t streamID = 0;
  base::Bytes payload;
};

// A frame whose payload lies in a FrameReader's buffer, valid until the
// reader's next call.
struct FrameView {
  uint8_t type = 0;
  uint32_t streamID = 0;
  std::span<uint8_t> payload;
};

// Reads frames from a stream through one buffer that it keeps: each read
// call takes whatever the stream has (often many frames in one TLS record),
// so a frame costs no allocation and, mostly, no call into the stream.
// Results and errors are those of ReadFrame. One reader task at a time.
class FrameReader {
 public:
  explicit FrameReader(base::Reader& r);
  base::Result<FrameView> Next();
  // Whether the next frame is already whole in the buffer, so that Next()
  // will not wait for the stream.
  bool HasFrame() const;
  // What was read from the stream and not yet taken as frames.
  size_t Buffered() const { return end_ - start_; }

 private:
  // Makes at least n bytes available from start_ on, reading as needed.
  base::Status fill(size_t n);

  base::Reader& r_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;  // the unread bytes are buf_[start_, end_)
};

// Writes one frame in two write calls: the header, then (when not empty) the
// payload. A payload over MaxPayloadSize is cut to its first 32768 bytes.
base::Status WriteFrame(base::Writer& w, uint8_t typ, uint32_t streamID, base::ByteView payload);

// Reads one frame. End of stream before the header gives base::ErrEOF(); an
// end inside the frame base::ErrUnexpectedEOF(); a length over
// MaxPayloadSize errPayloadTooLarge() (the payload is left unread).
base::Result<Frame> ReadFrame(base::Reader& r);

}  // namespace glint1
