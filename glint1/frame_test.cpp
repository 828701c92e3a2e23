/*
 * Checks the frame codec down to its wire bytes, and the sealed session on top of it, against
 * in-memory streams. The first tests write and read plain frames and compare bytes, write counts
 * and errors. The session tests pair two ClientSessions with equal keys, so that one opens what
 * the other sealed, and read frames in the order they were sealed. The last tests drive the
 * buffered FrameReader, with the frame-at-a-time ReadFrame as the reference it must match.
 */
#include "glint1/frame.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "glint1/client_session.h"

namespace glint1 {
namespace {

base::Bytes B(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// Just the 9 header bytes: len is only a claim, and callers append as much or as little payload as
// their case needs.
base::Bytes Header(uint8_t typ, uint32_t sid, uint32_t len) {
  FrameHeader h;
  h.SetFrameHeader(typ, sid, len);
  return base::Bytes(h.b.begin(), h.b.end());
}

// The bytes of each number all differ, so a swapped byte or a shifted field changes the hex. The
// header stores what it is given without judging it: 0xAB is no Type constant, and the length is
// far above MaxPayloadSize.
TEST(FrameHeader, LayoutAndAccessors) {
  FrameHeader h;
  h.SetFrameHeader(0xAB, 0x01020304, 0xA0B0C0D0);
  EXPECT_EQ(base::ToHex(h.b), "ab01020304a0b0c0d0");
  EXPECT_EQ(h.Type(), 0xAB);
  EXPECT_EQ(h.StreamID(), 0x01020304u);
  EXPECT_EQ(h.PayloadLen(), 0xA0B0C0D0u);
}

// The voucher payload is 13 + 1 + 3 = 17 bytes, hence the length 00000011 in hex.
TEST(WriteFrame, WireBytes) {
  struct Case {
    const char* name;
    uint8_t typ;
    uint32_t sid;
    base::Bytes payload;
    std::string wantHex;
    // Calls to Write, not bytes: one when the payload is empty, because WriteFrame then stops
    // after the header.
    int writes;
  } cases[] = {
      {"keepalive", TypeKeepalive, ControlStreamID, {}, "040000000000000000", 1},
      {"voucher abc", TypeVoucher, ControlStreamID, B("windows/1.0.0\nabc"),
       "0a00000000" "00000011" + base::ToHex(B("windows/1.0.0\nabc")), 2},
      {"close with reason", TypeClose, 0, B("bye"), "0300000000" "00000003" "627965", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::MemWriter w;
    ASSERT_TRUE(WriteFrame(w, c.typ, c.sid, c.payload));
    EXPECT_EQ(base::ToHex(w.out), c.wantHex);
    EXPECT_EQ(w.writes, c.writes);
  }
}

// WriteFrame reports success although it drops the last 40000 - 32768 = 7232 bytes. The header has
// to carry the cut length, 0x8000, or a reader would take the next frame's bytes for payload.
TEST(WriteFrame, OversizedPayloadIsCut) {
  base::Bytes big(40000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  base::MemWriter w;
  ASSERT_TRUE(WriteFrame(w, TypeData, 1, big));
  ASSERT_EQ(w.out.size(), 9u + 32768u);
  EXPECT_EQ(base::ToHex(base::ByteView(w.out).first(9)), "020000000100008000");
  EXPECT_TRUE(std::equal(w.out.begin() + 9, w.out.end(), big.begin()));
}

// Fails the write with the given index (0 = first), passes the others.
class FailingWriter final : public base::Writer {
 public:
  explicit FailingWriter(int failAt) : failAt_(failAt) {}
  base::Status Write(base::ByteView d) override {
    // The count also goes up on the failing call, so exactly one call fails and later ones pass
    // again.
    if (calls_++ == failAt_) return base::Fail("broken pipe");
    out.insert(out.end(), d.begin(), d.end());
    return {};
  }
  base::Bytes out;

 private:
  int failAt_;
  int calls_ = 0;
};

TEST(WriteFrame, WriteErrors) {
  FailingWriter header(0);
  auto st = WriteFrame(header, TypeClose, 0, B("x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "broken pipe");
  EXPECT_TRUE(header.out.empty());  // no payload after a failed header

  // Index 1 is the payload write. The header has gone out by then, so an error from WriteFrame can
  // leave half a frame on the stream.
  FailingWriter payload(1);
  st = WriteFrame(payload, TypeClose, 0, B("x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(payload.out.size(), 9u);
}

TEST(ReadFrame, Boundaries) {
  struct Case {
    const char* name;
    base::Bytes wire;
    bool ok;
    // The shared error object to match with Is(); null where the read succeeds.
    const base::Error* err;
    size_t payloadLen;
  };
  base::Bytes max = Header(TypeData, 1, 32768);
  max.resize(9 + 32768, 0x11);
  // The header promises 10 bytes and 4 follow.
  base::Bytes cutPayload = Header(TypeClose, 0, 10);
  cutPayload.resize(9 + 4, 'a');
  // Position decides the kind of end: before any byte it is ErrEOF, anywhere later
  // ErrUnexpectedEOF. "header only" is the subtle case, since the payload read meets the end at
  // its own first byte and ReadFrame has to translate that ErrEOF. The oversize cases need no
  // payload, because the length is refused before any of it is read.
  const Case cases[] = {
      {"empty stream", {}, false, &base::ErrEOF(), 0},
      {"5 header bytes", base::Bytes{4, 0, 0, 0, 0}, false, &base::ErrUnexpectedEOF(), 0},
      {"8 header bytes", base::Bytes{4, 0, 0, 0, 0, 0, 0, 0}, false, &base::ErrUnexpectedEOF(), 0},
      {"length 0", Header(TypeKeepalive, 0, 0), true, nullptr, 0},
      {"length 32768", max, true, nullptr, 32768},
      {"length 32769", Header(TypeData, 1, 32769), false, &errPayloadTooLarge(), 0},
      {"length 0xFFFFFFFF", Header(TypeData, 1, 0xFFFFFFFF), false, &errPayloadTooLarge(), 0},
      {"header only, payload missing", Header(TypeClose, 0, 10), false, &base::ErrUnexpectedEOF(), 0},
      {"payload cut short", cutPayload, false, &base::ErrUnexpectedEOF(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::MemReader r(c.wire);
    auto f = ReadFrame(r);
    ASSERT_EQ(f.has_value(), c.ok) << (f ? "" : f.error().message());
    if (c.ok) {
      EXPECT_EQ(f->payload.size(), c.payloadLen);
    } else {
      EXPECT_TRUE(f.error().Is(*c.err)) << f.error().message();
    }
  }
  const base::Bytes over = Header(TypeData, 1, 32769);
  base::MemReader r(over);
  EXPECT_EQ(ReadFrame(r).error().message(), "glint1: payload length exceeds MaxPayloadSize");
}

// The first read must stop after exactly 9 + 6 bytes, or the second header would be misread.
TEST(ReadFrame, TwoFramesInARow) {
  base::MemWriter w;
  ASSERT_TRUE(WriteFrame(w, TypeVoucherAck, 9, B("sess-1")));
  ASSERT_TRUE(WriteFrame(w, TypeKeepalive, 0, {}));
  base::MemReader r(w.out);
  auto a = ReadFrame(r);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, TypeVoucherAck);
  EXPECT_EQ(a->streamID, 9u);
  EXPECT_EQ(a->payload, B("sess-1"));
  auto b = ReadFrame(r);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->type, TypeKeepalive);
  EXPECT_TRUE(ReadFrame(r).error().Is(base::ErrEOF()));
}

// Two ends with the same 32-byte key, each with its own send and receive counters. Nothing marks a
// direction, so either end can open what the other sealed; MatchesReadFrame relies on this.
struct SessionPair {
  ClientSession tx{std::move(*Session::NewSession(base::Bytes(32, 3))), {}};
  ClientSession rx{std::move(*Session::NewSession(base::Bytes(32, 3))), {}};
};

// The 9 plaintext bytes become 9 + 16 = 25, which is the 0x19 in the first header.
TEST(SessionFrames, DataIsSealedOthersAreNot) {
  SessionPair p;
  base::MemWriter w;
  ASSERT_TRUE(p.tx.WriteFrame(w, TypeData, TunStreamID, B("ip packet")));
  ASSERT_TRUE(p.tx.WriteFrame(w, TypeVoucher, 0, B("windows/1.0.0\nabc")));
  ASSERT_TRUE(p.tx.WriteFrame(w, TypeData, TunStreamID, {}));
  // Sealed data payload: plaintext + 16, not the plaintext itself.
  EXPECT_EQ(base::ToHex(base::ByteView(w.out).first(9)), "020000000100000019");
  EXPECT_NE(base::Bytes(w.out.begin() + 9, w.out.begin() + 18), B("ip packet"));
  EXPECT_EQ(p.tx.seal().encryptSeq(), 1u);  // neither the voucher nor the empty frame sealed

  base::MemReader r(w.out);
  auto d = p.rx.ReadFrame(r);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, B("ip packet"));
  auto v = p.rx.ReadFrame(r);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->payload, B("windows/1.0.0\nabc"));
  auto e = p.rx.ReadFrame(r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, TypeData);
  EXPECT_TRUE(e->payload.empty());
  // Equal to the sender's encryptSeq: both sides pass over the voucher and the empty data frame,
  // which keeps the two counters in step.
  EXPECT_EQ(p.rx.seal().decryptSeq(), 1u);
}

// Whether a frame is opened depends on its type and on a non-empty payload, not on its stream ID.
// Frames on different streams share the session's one counter.
TEST(SessionFrames, DataOnAnyStreamIsOpened) {
  SessionPair p;
  base::MemWriter w;
  ASSERT_TRUE(p.tx.WriteFrame(w, TypeData, 7, B("elsewhere")));
  ASSERT_TRUE(p.tx.WriteFrame(w, TypeData, 1, B("here")));
  base::MemReader r(w.out);
  auto a = p.rx.ReadFrame(r);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->streamID, 7u);
  EXPECT_EQ(a->payload, B("elsewhere"));
  EXPECT_EQ(*&p.rx.ReadFrame(r)->payload, B("here"));
}

// The plain WriteFrame bypasses the seal. 40 bytes leave room for a 16-byte tag, so the payload is
// refused for its content and not as too short.
TEST(SessionFrames, UndecryptableDataFails) {
  SessionPair p;
  base::MemWriter w;
  ASSERT_TRUE(WriteFrame(w, TypeData, 1, base::Bytes(40, 9)));  // not sealed by the peer
  base::MemReader r(w.out);
  auto f = p.rx.ReadFrame(r);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "aead: decryption failed");
  EXPECT_EQ(p.rx.seal().decryptSeq(), 0u);
}

// The storage moves into SealTo and back into dst, and a move keeps the allocation. Each sealed
// packet takes 1400 + 16 = 1416 bytes, which fit the reserved 2048; with less reserved, the buffer
// would have to grow and its address could change.
TEST(SessionFrames, SealDstIsLentAndReturned) {
  SessionPair p;
  base::Bytes dst;
  dst.reserve(2048);
  const uint8_t* storage = dst.data();
  base::MemWriter w;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(p.tx.WriteFrameSealTo(w, TypeData, 1, base::Bytes(1400, static_cast<uint8_t>(i)), &dst));
    EXPECT_EQ(dst.data(), storage);  // no new buffer per packet
  }
  base::MemReader r(w.out);
  for (int i = 0; i < 3; ++i) {
    auto f = p.rx.ReadFrame(r);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, base::Bytes(1400, static_cast<uint8_t>(i)));
  }
}

}  // namespace
}  // namespace glint1

namespace glint1 {
namespace {

// A stream that hands out at most `chunk` bytes per read, so that frames
// arrive split at every possible place.
class ChunkReader final : public base::Reader {
 public:
  // Keeps a view, so data must outlive the reader. chunk must be above 0, because FrameReader
  // takes a read of 0 bytes as the end of the stream.
  ChunkReader(base::ByteView data, size_t chunk) : data_(data), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ >= data_.size()) return base::Fail(base::ErrEOF());
    const size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  base::ByteView data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// The buffered reader gives exactly what frame-at-a-time reading gives, for
// whole streams and cut ones, however the stream's reads fall.
TEST(FrameReader, MatchesReadFrame) {
  SessionPair p;
  base::MemWriter w;
  // Leaves room for the tag: 32752 + 16 = 32768. With one byte more, WriteFrame would cut the
  // sealed payload and the frame could not be opened.
  base::Bytes big(32768 - 16);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
  ASSERT_TRUE(p.tx.WriteFrame(w, TypeData, TunStreamID, B("first packet")));
  ASSERT_TRUE(p.tx.WriteFrame(w, TypeKeepalive, 0, {}));
  ASSERT_TRUE(p.tx.WriteFrame(w, TypeData, 7, B("other stream, still opened")));
  ASSERT_TRUE(p.tx.WriteFrame(w, TypeData, TunStreamID, big));  // sealed: exactly MaxPayloadSize
  ASSERT_TRUE(p.tx.WriteFrame(w, TypeData, TunStreamID, {}));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(p.tx.WriteFrame(w, TypeData, TunStreamID, base::Bytes(1400, uint8_t(i))));
  ASSERT_TRUE(p.tx.WriteFrame(w, TypeClose, 0, B("bye")));
  const base::Bytes whole = w.out;

  // The whole stream is 89895 bytes and the reader's buffer 4 * 32777 = 131108, so "whole, one
  // read" arrives in a single call. The cuts add up frame by frame: 9 + 28 is the first packet (12
  // + 16 sealed), 9 the keepalive, 9 + 42 the frame on stream 7 (26 + 16). A cut at 42 thus falls
  // 5 bytes into the keepalive's header, and one at 75 falls 20 bytes into the third frame's
  // payload.
  struct Case {
    const char* name;
    size_t cut;  // bytes of the stream kept
    size_t chunk;
  } cases[] = {
      {"whole, one read", whole.size(), whole.size()},
      {"whole, 1-byte reads", whole.size(), 1},
      {"whole, 1000-byte reads", whole.size(), 1000},
      {"whole, 16 KB reads", whole.size(), 16384},
      {"cut inside a header", 9 + 28 + 5, 7},
      {"cut inside a payload", 9 + 28 + 9 + 9 + 20, 16384},
      {"cut inside the big payload", 9 + 28 + 9 + 9 + 42 + 9 + 30000, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionPair q;  // fresh receive counters for both readers
    const base::ByteView stream = base::ByteView(whole).first(c.cut);
    base::MemReader plain(stream);
    ChunkReader chunks(stream, c.chunk);
    FrameReader reader(chunks);
    // Needs no bound: each stream ends in an error, clean or not, and both readers must meet it at
    // the same frame.
    for (int i = 0;; ++i) {
      SCOPED_TRACE(i);
      auto want = q.rx.ReadFrame(plain);
      auto got = q.tx.ReadFrame(reader);  // the same key: tx opens like rx
      ASSERT_EQ(got.has_value(), want.has_value());
      if (!want) {
        EXPECT_EQ(got.error().message(), want.error().message());
        // Tells a clean end from a cut one: both errors are ErrEOF for the whole streams and
        // neither is for the cut ones.
        EXPECT_EQ(got.error().Is(base::ErrEOF()), want.error().Is(base::ErrEOF()));
        break;
      }
      EXPECT_EQ(got->type, want->type);
      EXPECT_EQ(got->streamID, want->streamID);
      // The view lies in the reader's buffer, so it is compared before the next ReadFrame call can
      // overwrite it.
      EXPECT_EQ(base::Bytes(got->payload.begin(), got->payload.end()), want->payload);
    }
    // OpenInPlace and OpenTo must advance the receive counter alike, also when the stream was cut.
    EXPECT_EQ(q.tx.seal().decryptSeq(), q.rx.seal().decryptSeq());
  }
}

// The oversize stream is a bare header, so its error shows that the length is judged before any
// payload is awaited; otherwise the end of the stream would be reported. The second case fails in
// OpenInPlace, where UndecryptableDataFails takes the path through OpenTo.
TEST(FrameReader, RefusesOversizeAndUnopenableFrames) {
  struct Case {
    const char* name;
    base::Bytes stream;
    std::string want;
  } cases[] = {
      {"length 32769", Header(TypeData, 1, 32769), "glint1: payload length exceeds MaxPayloadSize"},
      {"not sealed by the peer", [] {
         base::Bytes b = Header(TypeData, 1, 40);
         b.resize(b.size() + 40, 9);
         return b;
       }(), "aead: decryption failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionPair p;
    base::MemReader r(c.stream);
    FrameReader reader(r);
    auto f = p.rx.ReadFrame(reader);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), c.want);
    EXPECT_EQ(p.rx.seal().decryptSeq(), 0u);
  }
}

}  // namespace
}  // namespace glint1
