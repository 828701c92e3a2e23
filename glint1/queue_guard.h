// Keeps the queue in front of a tunnel's receiving end short.
//
// Every flow inside the tunnel shares one TCP connection. When the receiving
// end is the slowest part of the path (it decrypts and hands packets to the
// system one at a time), the inner flows' data piles up in that connection's
// receive buffer: megabytes, which every packet of every flow must wait
// behind, a ping included. Nothing signals the inner flows to slow down,
// since nothing is lost. The guard does what a router's queue management
// does: while the bytes waiting to be read have stood above a small delay
// for a whole interval, it drops a bulk packet now and then (more often the
// longer the queue stands, up to a limit), so the inner TCP flows back off
// and the queue drains. Small packets (acknowledgements, pings, DNS) always pass. The
// drop happens after the frame was opened, so the frame and nonce order on
// the wire are untouched. A packet whose sender understands ECN is marked
// "congestion experienced" instead of dropped, as a router would.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace glint1 {

class QueueGuard {
 public:
  using Clock = std::chrono::steady_clock;
  struct Params {
    // The delay a standing queue may add.
    Clock::duration target = std::chrono::microseconds(500);
    // How long the queue must stand above the target before the first drop,
    // and the spacing of the drops that follow (shrinking with their number).
    Clock::duration interval = std::chrono::milliseconds(5);
    // Packets shorter than this are never dropped.
    size_t minDropSize = 576;
  };
  QueueGuard() : QueueGuard(Params{}) {}
  explicit QueueGuard(Params p) : p_(p) {}

  // The bytes that wait behind what is being delivered now: the socket's
  // receive queue, as seen when the reader last took more from it, and what
  // the reader took and has not delivered yet.
  void Waiting(size_t bytes) { waiting_ = bytes; }
  // Whether to drop this packet of `size` bytes instead of delivering it.
  bool Drop(Clock::time_point now, size_t size);
  uint64_t drops() const { return drops_; }

 private:
  const Params p_;
  size_t waiting_ = 0;
  // The rate at which the receiver delivers, in bytes per second, measured
  // over short periods and smoothed; the waiting bytes divided by it is the
  // delay they add.
  double rate_ = 0;
  Clock::time_point periodStart_{};
  uint64_t periodBytes_ = 0;
  // Drop state, as in CoDel.
  Clock::time_point firstAbove_{};  // when the queue may first be judged standing; {} while below
  Clock::time_point dropNext_{};
  bool dropping_ = false;
  uint32_t count_ = 0;
  uint64_t drops_ = 0;
};

// Marks an IPv4 packet whose sender understands ECN as having met congestion
// (CE), in place, with its header checksum brought up to date. False for any
// other packet, which the caller drops instead.
bool MarkCongestion(std::span<uint8_t> packet);

}  // namespace glint1
