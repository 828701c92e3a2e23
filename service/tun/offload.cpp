#include "service/tun/offload.h"

#include <algorithm>
#include <cstring>

namespace tun {
namespace {

// virtio-net header fields.
constexpr uint8_t kNeedsCsum = 1;
constexpr uint8_t kGsoNone = 0, kGsoTcpV4 = 1, kGsoTcpV6 = 4, kGsoEcn = 0x80;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpCwr = 0x80;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// The ones' complement sum of data, folded to 32 bits, added to sum.
uint32_t sum16(const uint8_t* data, size_t n, uint32_t sum) {
  uint64_t acc = sum;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, data, 8);
    // Big-endian 16-bit words summed as little-endian lanes: byte-swap at the end.
    acc += (w & 0xFFFFFFFF) + (w >> 32);
    data += 8;
    n -= 8;
  }
  while (n >= 2) {
    uint16_t w;
    std::memcpy(&w, data, 2);
    acc += w;
    data += 2;
    n -= 2;
  }
  if (n == 1) acc += data[0];  // the low byte in memory order is the high byte of the word
  while (acc >> 32) acc = (acc & 0xFFFFFFFF) + (acc >> 32);
  return static_cast<uint32_t>(acc);
}

// Folds a sum made of native-order lanes into a big-endian 16-bit value.
uint16_t fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  const uint16_t native = static_cast<uint16_t>(acc);
  return static_cast<uint16_t>(native >> 8 | native << 8);  // this code runs little-endian only
}

// The pseudo-header sum for TCP over IPv4 or IPv6, in native lanes.
uint32_t pseudo(const uint8_t* ip, bool v6, size_t tcpLen) {
  uint8_t tail[4] = {0, kProtoTcp, static_cast<uint8_t>(tcpLen >> 8), static_cast<uint8_t>(tcpLen)};
  uint32_t s = v6 ? sum16(ip + 8, 32, 0) : sum16(ip + 12, 8, 0);
  if (v6) {
    uint8_t len32[8] = {0, 0, static_cast<uint8_t>(tcpLen >> 8), static_cast<uint8_t>(tcpLen), 0, 0, 0, kProtoTcp};
    return sum16(len32, 8, s);
  }
  return sum16(tail, 4, s);
}

}  // namespace

namespace detail {

uint16_t Checksum(std::span<const uint8_t> data, uint32_t initial) {
  return static_cast<uint16_t>(~fold(sum16(data.data(), data.size(), initial)));
}

int SegmentInto(std::span<const uint8_t> read, std::span<uint8_t> scratch, size_t* offs, size_t* lens,
                size_t maxSegs) {
  if (read.size() < kVnetHdrLen) return -1;
  const uint8_t* h = read.data();
  const uint8_t flags = h[0];
  const uint8_t gsoType = h[1] & static_cast<uint8_t>(~kGsoEcn);
  const uint16_t gsoSize = le16(h + 4), csumStart = le16(h + 6), csumOffset = le16(h + 8);
  const uint8_t* pkt = h + kVnetHdrLen;
  const size_t len = read.size() - kVnetHdrLen;
  if (len == 0 || len > scratch.size()) return -1;

  if (gsoType == kGsoNone) {
    std::memcpy(scratch.data(), pkt, len);
    if (flags & kNeedsCsum) {
      // The field holds the pseudo-header sum; the rest is summed here.
      if (size_t{csumStart} + csumOffset + 2 > len) return -1;
      put16(scratch.data() + csumStart + csumOffset, 0);
      uint32_t partial = sum16(pkt + csumStart + csumOffset, 2, 0);
      const uint16_t c = Checksum(std::span<const uint8_t>(scratch.data() + csumStart, len - csumStart), partial);
      put16(scratch.data() + csumStart + csumOffset, c);
    }
    offs[0] = 0;
    lens[0] = len;
    return 1;
  }
  if (gsoType != kGsoTcpV4 && gsoType != kGsoTcpV6) return -1;
  const bool v6 = gsoType == kGsoTcpV6;
  size_t ipLen;
  if (!v6) {
    if (len < 20 || (pkt[0] >> 4) != 4 || pkt[9] != kProtoTcp) return -1;
    ipLen = static_cast<size_t>(pkt[0] & 0x0F) * 4;
  } else {
    if (len < 40 || (pkt[0] >> 4) != 6 || pkt[6] != kProtoTcp) return -1;  // no extension headers
    ipLen = 40;
  }
  if (ipLen < 20 || len < ipLen + 20) return -1;
  const uint8_t* tcp = pkt + ipLen;
  const size_t tcpLen = static_cast<size_t>(tcp[12] >> 4) * 4;
  const size_t hdrLen = ipLen + tcpLen;
  if (tcpLen < 20 || len < hdrLen || gsoSize == 0) return -1;
  const size_t payload = len - hdrLen;
  const size_t count = payload == 0 ? 1 : (payload + gsoSize - 1) / gsoSize;
  if (count > maxSegs) return -1;
  const uint32_t seq = be32(tcp + 4);
  const uint16_t id = v6 ? 0 : be16(pkt + 4);

  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t off = i * gsoSize;
    const size_t chunk = payload == 0 ? 0 : std::min<size_t>(gsoSize, payload - off);
    const size_t segLen = hdrLen + chunk;
    if (at + segLen > scratch.size()) return -1;
    uint8_t* s = scratch.data() + at;
    std::memcpy(s, pkt, hdrLen);
    std::memcpy(s + hdrLen, pkt + hdrLen + off, chunk);
    if (!v6) {
      put16(s + 2, static_cast<uint16_t>(segLen));
      put16(s + 4, static_cast<uint16_t>(id + i));
      put16(s + 10, 0);
      put16(s + 10, Checksum(std::span<const uint8_t>(s, ipLen)));
    } else {
      put16(s + 4, static_cast<uint16_t>(segLen - 40));
    }
    uint8_t* t = s + ipLen;
    put32(t + 4, seq + static_cast<uint32_t>(off));
    if (i + 1 < count) t[13] &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
    if (i > 0) t[13] &= static_cast<uint8_t>(~kTcpCwr);
    put16(t + 16, 0);
    const size_t segTcp = segLen - ipLen;
    put16(t + 16, Checksum(std::span<const uint8_t>(t, segTcp), pseudo(s, v6, segTcp)));
    offs[i] = at;
    lens[i] = segLen;
    at += segLen;
  }
  return static_cast<int>(count);
}

}  // namespace detail

void ZeroVnetHdr(uint8_t* hdr) { std::memset(hdr, 0, kVnetHdrLen); }

namespace {

constexpr uint8_t kTcpAck = 0x10;
constexpr size_t kMaxIpPacket = 65535;

struct TcpInfo {
  bool v6 = false;
  size_t ipLen = 0, tcpLen = 0, payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

// Whether the packet is a TCP data segment that may be joined, and its shape.
bool joinableTcp(std::span<const uint8_t> p, TcpInfo& t) {
  if (p.size() < 40 || p.size() > kMaxIpPacket) return false;
  const uint8_t ver = p[0] >> 4;
  if (ver == 4) {
    // No IP options, no fragments, the length as stated.
    if (p[0] != 0x45 || p[9] != kProtoTcp || be16(p.data() + 2) != p.size()) return false;
    if ((p[6] & 0x3F) != 0 || p[7] != 0) return false;
    // A damaged header goes to the kernel as it is, to be dropped there;
    // joined, it would come out with a header checksum made good.
    if (detail::Checksum(p.first(20)) != 0) return false;
    t.v6 = false;
    t.ipLen = 20;
  } else if (ver == 6) {
    if (p.size() < 60 || p[6] != kProtoTcp || be16(p.data() + 4) != p.size() - 40) return false;
    t.v6 = true;
    t.ipLen = 40;
  } else {
    return false;
  }
  const uint8_t* tcp = p.data() + t.ipLen;
  t.tcpLen = static_cast<size_t>(tcp[12] >> 4) * 4;
  if (t.tcpLen < 20 || p.size() < t.ipLen + t.tcpLen) return false;
  t.payload = p.size() - t.ipLen - t.tcpLen;
  t.flags = tcp[13];
  t.seq = be32(tcp + 4);
  if (t.payload == 0 || (t.flags != kTcpAck && t.flags != (kTcpAck | kTcpPsh))) return false;
  // A packet that is damaged must reach the kernel as it is, which then
  // drops it; joined, its checksum would no longer be checked.
  const size_t tl = p.size() - t.ipLen;
  return detail::Checksum(p.subspan(t.ipLen), pseudo(p.data(), t.v6, tl)) == 0;
}

}  // namespace

Coalescer::Coalescer() : buf_(kVnetHdrLen + kMaxIpPacket) {}

bool Coalescer::Add(std::span<const uint8_t> p) {
  uint8_t* head = buf_.data() + kVnetHdrLen;
  TcpInfo t;
  if (count_ == 0) {
    if (p.size() > kMaxIpPacket) return false;
    std::memcpy(head, p.data(), p.size());
    len_ = p.size();
    count_ = 1;
    joinable_ = joinableTcp(p, t);
    if (joinable_) {
      v6_ = t.v6;
      ipLen_ = t.ipLen;
      tcpLen_ = t.tcpLen;
      gso_ = lastPayload_ = t.payload;
      nextSeq_ = t.seq + static_cast<uint32_t>(t.payload);
      // Nothing may follow a segment that pushes.
      if (t.flags & kTcpPsh) joinable_ = false;
    }
    return true;
  }
  if (!joinable_ || lastPayload_ != gso_ || !joinableTcp(p, t)) return false;
  if (t.v6 != v6_ || t.ipLen != ipLen_ || t.tcpLen != tcpLen_ || t.seq != nextSeq_ || t.payload > gso_ ||
      len_ + t.payload > kMaxIpPacket) {
    return false;
  }
  // The same flow, acknowledgement, window and options, and the same IP fields apart
  // from length, identification and checksum.
  const uint8_t* q = p.data();
  if (!v6_) {
    if (q[1] != head[1] || q[6] != head[6] || q[8] != head[8] || std::memcmp(q + 12, head + 12, 8) != 0) return false;
  } else {
    if (std::memcmp(q, head, 4) != 0 || q[7] != head[7] || std::memcmp(q + 8, head + 8, 32) != 0) return false;
  }
  const uint8_t* a = q + ipLen_;
  const uint8_t* b = head + ipLen_;
  // The same window too: a joined packet carries the first one's, and a
  // window update in a later segment would be lost.
  if (std::memcmp(a, b, 4) != 0 || std::memcmp(a + 8, b + 8, 4) != 0 || std::memcmp(a + 14, b + 14, 2) != 0 ||
      std::memcmp(a + 20, b + 20, tcpLen_ - 20) != 0) {
    return false;
  }
  std::memcpy(head + len_, q + ipLen_ + tcpLen_, t.payload);
  len_ += t.payload;
  ++count_;
  nextSeq_ += static_cast<uint32_t>(t.payload);
  lastPayload_ = t.payload;
  if (t.flags & kTcpPsh) {
    head[ipLen_ + 13] |= kTcpPsh;
    joinable_ = false;
  }
  return true;
}

std::span<const uint8_t> Coalescer::Finish() {
  uint8_t* h = buf_.data();
  uint8_t* head = h + kVnetHdrLen;
  ZeroVnetHdr(h);
  if (count_ > 1) {
    h[0] = kNeedsCsum;
    h[1] = v6_ ? kGsoTcpV6 : kGsoTcpV4;
    const size_t hdrLen = ipLen_ + tcpLen_;
    h[2] = static_cast<uint8_t>(hdrLen), h[3] = static_cast<uint8_t>(hdrLen >> 8);
    h[4] = static_cast<uint8_t>(gso_), h[5] = static_cast<uint8_t>(gso_ >> 8);
    h[6] = static_cast<uint8_t>(ipLen_), h[7] = static_cast<uint8_t>(ipLen_ >> 8);
    h[8] = 16;
    if (!v6_) {
      put16(head + 2, static_cast<uint16_t>(len_));
      put16(head + 10, 0);
      put16(head + 10, detail::Checksum(std::span<const uint8_t>(head, 20)));
    } else {
      put16(head + 4, static_cast<uint16_t>(len_ - 40));
    }
    // The kernel completes the checksum from the pseudo-header's sum.
    put16(head + ipLen_ + 16, fold(pseudo(head, v6_, len_ - ipLen_)));
  }
  return std::span<const uint8_t>(h, kVnetHdrLen + len_);
}

}  // namespace tun
