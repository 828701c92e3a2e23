/*
 * Runs Segment and Coalescer on TCP packets built in memory, so no TUN device is needed. Packet
 * builds one large packet behind a vnet header, Segment cuts it, and the pieces are checked for
 * lengths, sequence numbers, flags, checksums and payload. The joining tests start from Segment's
 * output: they pass the pieces to Add and either cut the result of Finish again or expect a
 * refusal. Expected checksums come from the small helpers at the top, which the packet builder
 * uses as well.
 */
#include "service/tun/offload.h"

#include <gtest/gtest.h>

#include <vector>

namespace tun {
namespace {

// A plain 16-bit ones' complement sum, written independently of offload.cpp.
uint32_t Sum(const std::vector<uint8_t>& b, size_t from, size_t to, uint32_t s = 0) {
  // An odd last byte counts as the high half of a word padded with zero. A 64 KiB packet has at
  // most 32768 words of 65535, so the 32-bit total cannot overflow.
  for (size_t i = from; i < to; i += 2) s += uint32_t{b[i]} << 8 | (i + 1 < to ? b[i + 1] : 0);
  return s;
}
// Adding the carry back can carry again, hence the loop: 0x1FFFF gives 0xFFFF + 1 = 0x10000, which
// then gives 1.
uint16_t Fold(uint32_t s) {
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}
uint16_t Be16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t Be32(const std::vector<uint8_t>& b, size_t at) { return uint32_t{Be16(b, at)} << 16 | Be16(b, at + 2); }

// The TCP checksum of a whole IP packet verifies (sums to 0xFFFF).
bool TcpChecksumOk(const std::vector<uint8_t>& p, bool v6) {
  const size_t ip = v6 ? 40 : static_cast<size_t>(p[0] & 0x0F) * 4;
  const size_t tcpLen = p.size() - ip;
  uint32_t s = v6 ? Sum(p, 8, 40) : Sum(p, 12, 20);
  // The rest of the pseudo-header: protocol 6 and the TCP length. The length stays below 65536, so
  // the upper half of IPv6's 32-bit length field is zero and the same addition serves both
  // versions.
  s += 6 + static_cast<uint32_t>(tcpLen);
  return Fold(Sum(p, ip, p.size(), s)) == 0xFFFF;
}

// A TCP packet of `payload` bytes behind a vnet header; TCP header with 12
// bytes of options; the flags given.
std::vector<uint8_t> Packet(bool v6, size_t payload, uint8_t gsoType, uint16_t gsoSize, uint8_t tcpFlags,
                            uint8_t vnetFlags = 1) {
  const size_t ip = v6 ? 40 : 20, tcp = 32;
  // The vector starts zeroed, and later steps rely on it: fields not set below, such as the
  // acknowledgement number and both checksums, read as zero.
  std::vector<uint8_t> b(kVnetHdrLen + ip + tcp + payload);
  uint8_t* h = b.data();
  h[0] = vnetFlags;
  h[1] = gsoType;
  // The vnet fields are little-endian. The headers take 52 or 72 bytes, so the low byte is enough
  // here and for the checksum start and offset.
  h[2] = static_cast<uint8_t>(ip + tcp);
  h[4] = static_cast<uint8_t>(gsoSize);
  h[5] = static_cast<uint8_t>(gsoSize >> 8);
  h[6] = static_cast<uint8_t>(ip);
  h[8] = 16;
  uint8_t* p = h + kVnetHdrLen;
  const size_t total = ip + tcp + payload;
  if (v6) {
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>((total - 40) >> 8);
    p[5] = static_cast<uint8_t>(total - 40);
    p[6] = 6;
    p[7] = 64;
    p[8] = 0xfd, p[23] = 2, p[24] = 0xfd, p[39] = 1;
  } else {
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[4] = 0x12, p[5] = 0x34;  // ID
    p[6] = 0x40;               // DF
    p[8] = 64;
    p[9] = 6;
    p[12] = 10, p[13] = 8, p[15] = 2, p[16] = 10, p[17] = 8, p[19] = 1;
  }
  uint8_t* t = p + ip;
  t[0] = 0xC3, t[1] = 0x50, t[2] = 0x14, t[3] = 0x51;  // ports
  t[4] = 0xFF, t[5] = 0xFF, t[6] = 0xF0, t[7] = 0x00;  // sequence near the wrap
  // The header length is stored in 32-bit words in the upper four bits: 32 / 4 = 8, stored as
  // 0x80.
  t[12] = static_cast<uint8_t>((tcp / 4) << 4);
  t[13] = tcpFlags;
  t[14] = 0xFF;
  for (size_t i = 20; i < tcp; ++i) t[i] = static_cast<uint8_t>(i);
  // Neighbouring bytes differ, so a chunk copied from one byte too early or too late shows up in
  // the payload comparison.
  for (size_t i = 0; i < payload; ++i) p[ip + tcp + i] = static_cast<uint8_t>(i * 31 + 7);
  // As the kernel hands them over: a whole IPv4 header checksum, and in the
  // TCP checksum field only the pseudo-header's sum, which the reader completes.
  std::vector<uint8_t> pk(b.begin() + kVnetHdrLen, b.end());
  if (!v6) {
    // The copy in pk was taken while bytes 10 and 11 were still zero, as the header sum requires.
    const uint16_t c = static_cast<uint16_t>(~Fold(Sum(pk, 0, 20)));
    p[10] = static_cast<uint8_t>(c >> 8), p[11] = static_cast<uint8_t>(c);
  }
  // Folded but not complemented: this is a partial sum, to which the reader still adds the TCP
  // header and payload.
  const uint16_t ps = Fold((v6 ? Sum(pk, 8, 40) : Sum(pk, 12, 20)) + 6 + static_cast<uint32_t>(tcp + payload));
  t[16] = static_cast<uint8_t>(ps >> 8), t[17] = static_cast<uint8_t>(ps);
  return b;
}

TEST(TcpSegmentation, CutsSuperPacketsIntoValidPackets) {
  struct Case {
    const char* name;
    bool v6;
    size_t payload;
    uint16_t gsoSize;
    uint8_t gsoType;
    uint8_t flags;
    // The payload divided by the segment size, rounded up: 5000 in 1448 gives three full segments
    // and one of 656 bytes. Plain packets have size 0 and come out as one.
    size_t wantSegments;
  } cases[] = {
      {"IPv4, 5000 bytes in 1448", false, 5000, 1448, 1, 0x80 | 0x18 | 0x01, 4},
      {"IPv4, exactly two segments", false, 2896, 1448, 1, 0x10, 2},
      {"IPv4 with ECN bit", false, 3000, 1400, 1 | 0x80, 0x18, 3},
      {"IPv6, 64000 bytes in 1428", true, 64000, 1428, 4, 0x18, 45},
      {"IPv4, tiny segments", false, 64000, 64, 1, 0x10, 1000},
      {"plain packet, checksum to complete", false, 1000, 0, 0, 0x18, 1},
      {"plain IPv6 packet", true, 1200, 0, 0, 0x10, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = Packet(c.v6, c.payload, c.gsoType, c.gsoSize, c.flags);
    const size_t ip = c.v6 ? 40 : 20, hdr = ip + 32;
    std::vector<uint8_t> scratch(kScratchBytes);
    std::vector<std::vector<uint8_t>> out;
    // The emitted pointer leads into scratch, so the bytes are copied out to outlive its next use.
    const int n = Segment(in, scratch, [&](const uint8_t* p, size_t len) { out.emplace_back(p, p + len); });
    ASSERT_EQ(n, static_cast<int>(c.wantSegments));
    ASSERT_EQ(out.size(), c.wantSegments);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& s = out[i];
      ASSERT_GE(s.size(), hdr);
      if (c.gsoSize != 0) {
        EXPECT_LE(s.size() - hdr, c.gsoSize);
      }
      if (c.v6) {
        EXPECT_EQ(Be16(s, 4), s.size() - 40);
      } else {
        EXPECT_EQ(Be16(s, 2), s.size());
        EXPECT_EQ(Be16(s, 4), 0x1234 + i);
        EXPECT_EQ(Fold(Sum(s, 0, 20)), 0xFFFF) << "IP header checksum";
      }
      EXPECT_TRUE(TcpChecksumOk(s, c.v6));
      // The payload collected so far is this segment's offset. The addition wraps as sequence
      // numbers do: in the first case the fourth segment starts at offset 4344, and 0xFFFFF000 +
      // 4344 gives 0xF8.
      EXPECT_EQ(Be32(s, ip + 4), 0xFFFFF000u + static_cast<uint32_t>(joined.size()));
      const bool last = i + 1 == out.size();
      const uint8_t f = s[ip + 13];
      EXPECT_EQ(f & 0x01, last ? (c.flags & 0x01) : 0) << "FIN only on the last";
      EXPECT_EQ(f & 0x08, last ? (c.flags & 0x08) : 0) << "PSH only on the last";
      EXPECT_EQ(f & 0x80, i == 0 ? (c.flags & 0x80) : 0) << "CWR only on the first";
      EXPECT_EQ(f & 0x10, c.flags & 0x10) << "ACK on all";
      for (size_t k = 20; k < 32; ++k) EXPECT_EQ(s[ip + k], in[kVnetHdrLen + ip + k]) << "options copied";
      joined.insert(joined.end(), s.begin() + hdr, s.end());
    }
    EXPECT_EQ(joined, std::vector<uint8_t>(in.begin() + kVnetHdrLen + hdr, in.end()));
  }
}

TEST(TcpSegmentation, DropsWhatItCannotRead) {
  std::vector<uint8_t> scratch(kScratchBytes);
  const auto none = [](const uint8_t*, size_t) { ADD_FAILURE() << "nothing may be emitted"; };
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
  } cases[] = {
      {"shorter than the vnet header", std::vector<uint8_t>(6)},
      {"UDP segmentation offload", Packet(false, 3000, 5, 1400, 0x10)},
      {"TSO4 announced for an IPv6 packet", Packet(true, 3000, 1, 1400, 0x10)},
      {"zero segment size", Packet(false, 3000, 1, 0, 0x10)},
      {"header cut short", [] {
         auto p = Packet(false, 0, 1, 1400, 0x10);
         // Leaves a whole 20-byte IPv4 header but only 10 bytes of TCP, so the length check must
         // refuse it before the TCP header length at byte 12 is read.
         p.resize(kVnetHdrLen + 30);
         return p;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Segment(c.in, scratch, none), -1);
  }
}

// Cut packets joined again give, cut once more, the very same packets; and
// the joined packet is what the kernel's own offload would hand over.
TEST(TcpCoalescing, JoinsWhatSegmentationCut) {
  // The flags are limited to ACK, with or without PSH, because Add joins nothing else. Each case
  // yields at least two segments, since Finish fills in the vnet header only for a joined packet.
  struct Case {
    const char* name;
    bool v6;
    size_t payload;
    uint16_t gsoSize;
    uint8_t gsoType;
    uint8_t flags;
  } cases[] = {
      {"IPv4, last segment shorter, PSH at the end", false, 5000, 1448, 1, 0x18},
      {"IPv4, equal segments", false, 2896, 1448, 1, 0x10},
      {"IPv6, 45 segments", true, 64000, 1428, 4, 0x10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> scratch(kScratchBytes), scratch2(kScratchBytes);
    std::vector<std::vector<uint8_t>> cut, again;
    Segment(Packet(c.v6, c.payload, c.gsoType, c.gsoSize, c.flags), scratch,
            [&](const uint8_t* p, size_t len) { cut.emplace_back(p, p + len); });
    Coalescer co;
    for (const auto& s : cut) ASSERT_TRUE(co.Add(s));
    EXPECT_EQ(co.packets(), cut.size());
    // A view into the coalescer's own buffer, so co must stay alive and unchanged while joined is
    // read.
    const auto joined = co.Finish();
    EXPECT_EQ(joined[1], c.gsoType);
    Segment(joined, scratch2, [&](const uint8_t* p, size_t len) { again.emplace_back(p, p + len); });
    // Identifications match too: the joined packet keeps the first one's, and cutting counts up
    // from it. PSH, which Add sets on the joined header, returns to the last segment alone.
    EXPECT_EQ(again, cut);
  }
}

TEST(TcpCoalescing, KeepsApartWhatMayNotJoin) {
  std::vector<uint8_t> scratch(kScratchBytes);
  std::vector<std::vector<uint8_t>> segs;
  Segment(Packet(false, 4 * 1000, 1, 1000, 0x10), scratch,
          [&](const uint8_t* p, size_t len) { segs.emplace_back(p, p + len); });
  ASSERT_EQ(segs.size(), 4u);
  // Puts the checksums right again after a change to a segment.
  const auto reseal = [&](std::vector<uint8_t> s) {
    // Without valid checksums Add would refuse the changed segment for that reason alone, and the
    // case would not test the field it names. The offload type stays 0, so Segment returns the
    // packet whole with its TCP checksum completed.
    std::vector<uint8_t> in(kVnetHdrLen);
    in[0] = 1;  // needs checksum: offload.cpp recomputes it
    in[6] = 20, in[8] = 16;
    s[36] = s[37] = 0;
    const uint16_t ps = Fold(Sum(s, 12, 20) + 6 + static_cast<uint32_t>(s.size() - 20));
    s[36] = static_cast<uint8_t>(ps >> 8), s[37] = static_cast<uint8_t>(ps);
    s[10] = s[11] = 0;
    // For a packet without segmentation, Segment leaves the IP header as it is, so its checksum
    // has to be finished here.
    const uint16_t ic = static_cast<uint16_t>(~Fold(Sum(s, 0, 20)));
    s[10] = static_cast<uint8_t>(ic >> 8), s[11] = static_cast<uint8_t>(ic);
    in.insert(in.end(), s.begin(), s.end());
    std::vector<uint8_t> out;
    Segment(in, scratch, [&](const uint8_t* p, size_t len) { out.assign(p, p + len); });
    return out;
  };
  struct Case {
    const char* name;
    // Apart from the sequence gap, these start from segs[1], which would join segs[0] if left
    // unchanged, so the refusal comes from the one difference named.
    std::vector<uint8_t> second;
    std::vector<uint8_t> first = {};  // segs[0] when empty
  } cases[] = {
      {"a gap in the sequence", segs[2]},
      {"another flow", [&] { auto s = segs[1]; s[21] ^= 1; return reseal(s); }()},
      {"another acknowledgement", [&] { auto s = segs[1]; s[31] ^= 1; return reseal(s); }()},
      {"a damaged checksum", [&] { auto s = segs[1]; s[100] ^= 0xFF; return s; }()},
      {"a SYN", [&] { auto s = segs[1]; s[33] |= 0x02; return reseal(s); }()},
      {"another TTL", [&] { auto s = segs[1]; s[8] = 3; return reseal(s); }()},
      // A window update (100, then 60000) must reach the kernel.
      {"another window", [&] { auto s = segs[1]; s[34] = 0xEA, s[35] = 0x60; return reseal(s); }(),
       [&] { auto s = segs[0]; s[34] = 0, s[35] = 100; return reseal(s); }()},
      {"a first packet whose IPv4 header checksum is wrong", segs[1],
       [&] { auto s = segs[0]; s[10] ^= 0x5A; return s; }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t>& first = c.first.empty() ? segs[0] : c.first;
    Coalescer co;
    ASSERT_TRUE(co.Add(first));
    EXPECT_FALSE(co.Add(c.second));
    // A refused packet must leave the pending one as it was, neither counted nor copied in.
    EXPECT_EQ(co.packets(), 1u);
    // Alone, a packet goes out unchanged behind an empty header.
    const auto out = co.Finish();
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + kVnetHdrLen), std::vector<uint8_t>(kVnetHdrLen));
    // This holds for the damaged first packet as well: an empty coalescer accepts it, and Finish
    // does not repair its checksum.
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + kVnetHdrLen, out.end()), first);
  }
  // Nothing joins after a segment that pushes.
  Coalescer co;
  // The pushing segment is resealed so that it is valid in itself; segs[1] follows it in sequence
  // with the same size, which leaves PSH as the reason for the refusal.
  ASSERT_TRUE(co.Add(reseal([&] { auto s = segs[0]; s[33] |= 0x08; return s; }())));
  EXPECT_FALSE(co.Add(segs[1]));
}

}  // namespace
}  // namespace tun
