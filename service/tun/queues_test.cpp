#include "service/tun/queues.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tun {
namespace {

using detail::FlowKey;

// An IPv4 packet: 20-byte header with the given protocol, flags/offset
// field and addresses' last bytes, then `l4` as its payload.
std::vector<uint8_t> V4(uint8_t proto, uint8_t src, uint8_t dst, std::vector<uint8_t> l4, uint16_t frag = 0) {
  std::vector<uint8_t> p = {0x45, 0, 0, 0, 0, 0, static_cast<uint8_t>(frag >> 8), static_cast<uint8_t>(frag),
                            64, proto, 0, 0, 10, 8, 0, src, 10, 8, 0, dst};
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

std::vector<uint8_t> V6(uint8_t next, uint8_t dst, std::vector<uint8_t> l4) {
  std::vector<uint8_t> p(40, 0);
  p[0] = 0x60;
  p[6] = next;
  p[23] = 1;
  p[39] = dst;
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

const std::vector<uint8_t> kPorts12 = {0, 1, 0, 2, 0, 0, 0, 0};
const std::vector<uint8_t> kPorts13 = {0, 1, 0, 3, 0, 0, 0, 0};

TEST(FlowKey, SameFlowSameKeyOtherFlowsOtherKeys) {
  struct Case {
    std::string name;
    std::vector<uint8_t> a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"TCP, same ports, other payload", V4(6, 1, 2, {0, 1, 0, 2, 9, 9}), V4(6, 1, 2, {0, 1, 0, 2, 7}), true},
      {"TCP, other port", V4(6, 1, 2, kPorts12), V4(6, 1, 2, kPorts13), false},
      {"UDP, other port", V4(17, 1, 2, kPorts12), V4(17, 1, 2, kPorts13), false},
      {"TCP and UDP, same ports", V4(6, 1, 2, kPorts12), V4(17, 1, 2, kPorts12), false},
      {"other destination", V4(6, 1, 2, kPorts12), V4(6, 1, 3, kPorts12), false},
      // ICMP has no ports: its identifier does not split the flow.
      {"ICMP, other identifier", V4(1, 1, 2, {0, 0, 0, 0, 0, 1, 0, 1}), V4(1, 1, 2, {0, 0, 0, 0, 0, 2, 0, 1}), true},
      // Fragments after the first carry no ports: all fragments key alike.
      {"fragment, other bytes where ports would be", V4(17, 1, 2, kPorts12, 0x2000), V4(17, 1, 2, kPorts13, 0x0010),
       true},
      {"IPv6 UDP, other port", V6(17, 2, kPorts12), V6(17, 2, kPorts13), false},
      {"IPv6, other destination", V6(6, 2, kPorts12), V6(6, 3, kPorts12), false},
      {"IPv4 and IPv6", V4(6, 1, 2, kPorts12), V6(6, 2, kPorts12), false},
  };
  for (const Case& c : cases) {
    const uint64_t a = FlowKey(c.a), b = FlowKey(c.b);
    EXPECT_NE(a, 0u) << c.name;
    EXPECT_NE(b, 0u) << c.name;
    EXPECT_EQ(a == b, c.same) << c.name;
  }
}

TEST(FlowKey, WhatIsNotAnIPPacketHasNone) {
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {0x45, 0, 0},                                    // IPv4, cut short
      {0x4F},                                          // header length past the end
      {0x44, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8},  // header length below 20
      std::vector<uint8_t>(39, 0x60),                  // IPv6, cut short
      std::vector<uint8_t>(60, 0x00),                  // version 0
  };
  for (const auto& p : bad) EXPECT_EQ(FlowKey(p), 0u) << p.size() << " bytes";
}

}  // namespace
}  // namespace tun
