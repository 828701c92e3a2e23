#include "glint1/queue_guard.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace glint1 {
namespace {

using namespace std::chrono_literals;
using Clock = QueueGuard::Clock;

// Delivers `count` packets of `size` bytes, one every `gap`, from `t` on, with
// `waiting(i)` bytes in the socket as the reader takes packet i; returns the
// times of the drops.
template <typename Waiting>
std::vector<Clock::duration> Deliver(QueueGuard& g, Clock::time_point start, int count, size_t size,
                                 Clock::duration gap, Waiting waiting) {
  std::vector<Clock::duration> drops;
  for (int i = 0; i < count; ++i) {
    const auto now = start + i * gap;
    g.Waiting(waiting(i));
    if (g.Drop(now, size)) drops.push_back(now - start);
  }
  return drops;
}

const Clock::time_point t0 = Clock::time_point{} + 1h;

// 1500-byte packets every 10 us: 150 MB/s, so 1 MB waiting is about 6.7 ms.
TEST(QueueGuard, AStandingQueueShedsBulkPacketsSoonerTheLongerItStands) {
  QueueGuard g;
  const auto drops = Deliver(g, t0, 5000, 1500, 10us, [](int) { return size_t{1} << 20; });  // 50 ms
  ASSERT_GE(drops.size(), 3u);
  // Not before the queue stood a whole interval (the rate takes a moment to learn).
  EXPECT_GE(drops[0], 5ms);
  EXPECT_LT(drops[0], 10ms);
  // Then closer and closer together.
  EXPECT_LT(drops[2] - drops[1], drops[1] - drops[0]);
  EXPECT_EQ(g.drops(), drops.size());
}

TEST(QueueGuard, WhatDrainsWithinTheIntervalOrStaysSmallIsNeverDropped) {
  struct Case {
    const char* name;
    size_t waiting;    // bytes in the socket while the burst lasts
    int burstPackets;  // packets read with it, then the socket is empty for as many
    size_t size;
  } const cases[] = {
      {"a burst that drains in 3 ms", 1 << 20, 300, 1500},
      {"a queue under the target delay", 60'000, 2000, 1500},
      {"a standing queue of small packets only", 1 << 20, 2000, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueGuard g;
    const auto drops = Deliver(g, t0, 20 * c.burstPackets, c.size, 10us,
                           [&](int i) { return (i / c.burstPackets) % 2 == 0 ? c.waiting : size_t{0}; });
    EXPECT_TRUE(drops.empty()) << drops.size() << " drops, the first at " << drops[0].count() << " ns";
  }
}

TEST(QueueGuard, SmallPacketsPassWhileBulkOnesAreDropped) {
  QueueGuard g;
  int smallDropped = 0, bulkDropped = 0;
  for (int i = 0; i < 10000; ++i) {  // 100 ms, alternating bulk and 64-byte packets
    g.Waiting(1 << 20);
    const bool small = i % 2 == 1;
    if (g.Drop(t0 + i * 10us, small ? 64 : 1500)) ++(small ? smallDropped : bulkDropped);
  }
  EXPECT_EQ(smallDropped, 0);
  EXPECT_GT(bulkDropped, 0);
}

// A flow that does not slow down for losses (a delay-based sender) keeps the
// queue standing however often it loses packets: the drops level off at one
// per half interval instead of growing without end, so such a flow loses
// little throughput, and one that does respond still backs off at once.
TEST(QueueGuard, DropsLevelOffAgainstAFlowThatDoesNotBackOff) {
  QueueGuard g;
  const auto drops = Deliver(g, t0, 100'000, 1500, 10us, [](int) { return size_t{1} << 20; });  // 1 s
  ASSERT_GE(drops.size(), 100u);
  EXPECT_LE(drops.size(), 1s / 2500us + 5);
  const auto lastGap = drops.back() - drops[drops.size() - 2];
  EXPECT_GE(lastGap, 2400us);
}

TEST(QueueGuard, DropsEndAsSoonAsTheQueueIsGone) {
  QueueGuard g;
  ASSERT_FALSE(Deliver(g, t0, 2000, 1500, 10us, [](int) { return size_t{1} << 20; }).empty());
  EXPECT_TRUE(Deliver(g, t0 + 20ms, 2000, 1500, 10us, [](int) { return size_t{0}; }).empty());
}

uint16_t HeaderSum(const std::vector<uint8_t>& p) {
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// A 40-byte IPv4 packet with the type-of-service byte tos and a valid checksum.
std::vector<uint8_t> Packet(uint8_t tos) {
  std::vector<uint8_t> p = {0x45, tos, 0, 40, 0x12, 0x34, 0x40, 0, 64, 6, 0, 0, 10, 8, 0, 1, 10, 8, 0, 2};
  p.resize(40, 0xAB);
  const uint16_t check = static_cast<uint16_t>(~HeaderSum(p));
  p[10] = static_cast<uint8_t>(check >> 8);
  p[11] = static_cast<uint8_t>(check);
  return p;
}

TEST(MarkCongestion, OnlyECNCapableIPv4IsMarkedWithItsChecksumKept) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool marked;
    uint8_t tosAfter;
  } const cases[] = {
      {"ECT(0)", Packet(0xB8 | 0x02), true, 0xBB},
      {"ECT(1)", Packet(0x01), true, 0x03},
      {"already CE", Packet(0x03), true, 0x03},
      {"not ECN-capable", Packet(0xB8), false, 0xB8},
      {"IPv6", std::vector<uint8_t>(40, 0x60), false, 0x60},
      {"too short", std::vector<uint8_t>(19, 0x45), false, 0x45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> p = c.packet;
    EXPECT_EQ(MarkCongestion(p), c.marked);
    EXPECT_EQ(p[1], c.tosAfter);
    if (p.size() >= 20 && p[0] == 0x45) {
      EXPECT_EQ(HeaderSum(p), 0xFFFF) << "header checksum no longer adds up";
    }
    EXPECT_TRUE(std::equal(p.begin() + 12, p.end(), c.packet.begin() + 12));
  }
}

}  // namespace
}  // namespace glint1
