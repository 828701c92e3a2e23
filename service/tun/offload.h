// TCP segmentation offload for a Linux TUN device opened with IFF_VNET_HDR:
// one read gives a TCP "super-packet" of up to 64 KiB behind a 10-byte
// virtio-net header, which is cut here into the MTU-sized IP packets that
// the kernel would otherwise have handed over one read at a time, with
// correct IP and TCP checksums. Plain code over bytes, no OS headers; used by
// the Linux wintun shim and the reference server's relay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tun {

// The virtio-net header that precedes every packet read from or written to
// such a device (host byte order, as the kernel's tun expects by default).
inline constexpr size_t kVnetHdrLen = 10;

// The device's offload flags for TUNSETOFFLOAD: checksum, TSO for IPv4 and IPv6.
inline constexpr unsigned kTunOffloads = 0x01 | 0x02 | 0x04;

// Cuts one read (vnet header + packet) into IP packets. For each packet,
// `emit(headerAndPayload, length)` is called with its bytes built in
// scratch, which must hold at least 64 KiB plus 128 bytes per segment
// (kScratchBytes is always enough). Returns the number of packets, or -1
// for a read that is not a packet this code understands (which the caller
// drops): an unknown offload type, a header that does not add up.
// A flow with the smallest segment size TCP allows still fits.
inline constexpr size_t kMaxSegments = 2048;
inline constexpr size_t kScratchBytes = 65536 + kMaxSegments * 128;
template <typename Emit>
int Segment(std::span<const uint8_t> read, std::span<uint8_t> scratch, Emit&& emit);

// A packet ready to write behind an all-zero vnet header (no offload asked).
void ZeroVnetHdr(uint8_t* hdr);

// The other way: consecutive packets of one TCP flow joined into one
// super-packet that the kernel takes in a single write (and hands to its TCP
// as one, as its own receive offload would). Only what the kernel itself
// would join is joined: in-order segments of one flow with the same
// acknowledgement, options and IP fields, plain ACK (PSH on the last only),
// valid checksums, all the size of the first except a shorter last one, at
// most 64 KiB together. Everything else is passed through alone.
class Coalescer {
 public:
  Coalescer();
  // Takes one IP packet. False when it cannot join what is pending: write
  // Finish(), Reset(), and add it again (an empty coalescer takes anything
  // up to 64 KiB).
  bool Add(std::span<const uint8_t> packet);
  bool empty() const { return count_ == 0; }
  size_t packets() const { return count_; }
  size_t bytes() const { return len_; }
  // What to write: the virtio-net header and the packet or super-packet.
  std::span<const uint8_t> Finish();
  void Reset() { count_ = 0; len_ = 0; }

 private:
  std::vector<uint8_t> buf_;  // vnet header, then the packet being built
  size_t len_ = 0;            // bytes after the vnet header
  size_t count_ = 0;
  bool joinable_ = false;     // the pending packet may take more segments
  bool v6_ = false;
  size_t ipLen_ = 0, tcpLen_ = 0, gso_ = 0, lastPayload_ = 0;
  uint32_t nextSeq_ = 0;
};

namespace detail {
// Builds the segments into scratch; returns how many, offsets and lengths in
// offs/lens (up to maxSegs), or -1.
int SegmentInto(std::span<const uint8_t> read, std::span<uint8_t> scratch, size_t* offs, size_t* lens,
                size_t maxSegs);
// The Internet checksum (ones' complement of the ones' complement sum).
uint16_t Checksum(std::span<const uint8_t> data, uint32_t initial = 0);
}  // namespace detail

template <typename Emit>
int Segment(std::span<const uint8_t> read, std::span<uint8_t> scratch, Emit&& emit) {
  static thread_local size_t offs[kMaxSegments], lens[kMaxSegments];
  const int n = detail::SegmentInto(read, scratch, offs, lens, kMaxSegments);
  for (int i = 0; i < n; ++i) emit(scratch.data() + offs[i], lens[i]);
  return n;
}

}  // namespace tun
