#include "glint1/frame.h"

#include <algorithm>
#include <cstring>

#include "glint1/client_session.h"

namespace glint1 {

const base::Error& errPayloadTooLarge() {
  static const base::Error e = base::Error::New("glint1: payload length exceeds MaxPayloadSize");
  return e;
}

base::Status WriteFrame(base::Writer& w, uint8_t typ, uint32_t streamID, base::ByteView payload) {
  const size_t n = std::min<size_t>(payload.size(), MaxPayloadSize);
  FrameHeader h;
  h.SetFrameHeader(typ, streamID, static_cast<uint32_t>(n));
  if (auto st = w.Write(h.b); !st) return st;
  if (n == 0) return {};
  return w.Write(payload.first(n));
}

base::Result<Frame> ReadFrame(base::Reader& r) {
  FrameHeader h;
  if (auto st = base::ReadFull(r, h.b); !st) return base::Fail(st.error());
  const uint32_t n = h.PayloadLen();
  if (n > MaxPayloadSize) return base::Fail(errPayloadTooLarge());
  Frame f{h.Type(), h.StreamID(), {}};
  if (n == 0) return f;
  f.payload.resize(n);
  if (auto st = base::ReadFull(r, f.payload); !st) {
    // The header was whole, so any end here is inside the frame.
    return base::Fail(st.error().Is(base::ErrEOF()) ? base::ErrUnexpectedEOF() : st.error());
  }
  return f;
}

FrameReader::FrameReader(base::Reader& r) : r_(r), buf_(4 * (FrameHeaderLen + MaxPayloadSize)) {}

base::Status FrameReader::fill(size_t n) {
  if (end_ - start_ >= n) return {};
  if (start_ + n > buf_.size()) {
    // Move what is left of the last read to the front; the frame fits then.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ - start_ < n) {
    auto got = r_.Read(std::span(buf_).subspan(end_));
    if (!got) return base::Fail(got.error());
    if (*got == 0) return base::Fail(base::ErrEOF());
    end_ += *got;
  }
  return {};
}

bool FrameReader::HasFrame() const {
  if (end_ - start_ < FrameHeaderLen) return false;
  FrameHeader h;
  std::memcpy(h.b.data(), buf_.data() + start_, FrameHeaderLen);
  return h.PayloadLen() > MaxPayloadSize || end_ - start_ >= FrameHeaderLen + h.PayloadLen();
}

base::Result<FrameView> FrameReader::Next() {
  if (auto st = fill(FrameHeaderLen); !st) {
    // An end before the header's first byte is the stream's clean end.
    if (st.error().Is(base::ErrEOF()) && end_ != start_) return base::Fail(base::ErrUnexpectedEOF());
    return base::Fail(st.error());
  }
  FrameHeader h;
  std::memcpy(h.b.data(), buf_.data() + start_, FrameHeaderLen);
  const uint32_t n = h.PayloadLen();
  if (n > MaxPayloadSize) return base::Fail(errPayloadTooLarge());
  if (auto st = fill(FrameHeaderLen + n); !st) {
    return base::Fail(st.error().Is(base::ErrEOF()) ? base::ErrUnexpectedEOF() : st.error());
  }
  FrameView f{h.Type(), h.StreamID(), std::span(buf_).subspan(start_ + FrameHeaderLen, n)};
  start_ += FrameHeaderLen + n;
  if (start_ == end_) start_ = end_ = 0;
  return f;
}

base::Result<FrameView> ClientSession::ReadFrame(FrameReader& reader) {
  auto f = reader.Next();
  if (!f || f->type != TypeData || f->payload.empty()) return f;
  auto n = seal_->OpenInPlace(f->payload);
  if (!n) return base::Fail(n.error());
  f->payload = f->payload.first(*n);
  return f;
}

base::Status ClientSession::WriteFrameSealTo(base::Writer& w, uint8_t typ, uint32_t streamID,
                                             base::ByteView payload, base::Bytes* sealDst) {
  if (typ != TypeData || payload.empty()) return glint1::WriteFrame(w, typ, streamID, payload);
  // The caller's buffer lends its storage for the sealed bytes and gets it
  // back (grown if it was too small), so a sender allocates once, not per packet.
  base::Bytes scratch;
  base::Bytes& dst = sealDst != nullptr ? *sealDst : scratch;
  auto sealed = seal_->SealTo(std::move(dst), payload);
  if (!sealed) return base::Fail(sealed.error());
  dst = std::move(*sealed);
  return glint1::WriteFrame(w, typ, streamID, dst);
}

base::Result<Frame> ClientSession::ReadFrame(base::Reader& r) {
  auto f = glint1::ReadFrame(r);
  if (!f || f->type != TypeData || f->payload.empty()) return f;
  // Opened in place: the frame's one buffer holds the plaintext afterwards.
  base::ByteView ciphertext(f->payload);
  auto plain = seal_->OpenTo(std::move(f->payload), ciphertext);
  if (!plain) return base::Fail(plain.error());
  f->payload = std::move(*plain);
  return f;
}

}  // namespace glint1
