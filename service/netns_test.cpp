// The real shim, the real winnet commands and the real kernel, inside a
// network namespace that each test creates and deletes. Needs root and
// /dev/net/tun; skipped with the reason otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/testing/log_capture.h"
#include "service/net/netconfig.h"
#include "service/tun/adapter.h"

namespace service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string EnvDir(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
    std::string bin = EnvDir("VANTEL_BIN_DIR");
    if (bin.empty()) bin = VANTEL_BIN_DIR;

    static std::atomic<int> seq{0};
    ns_ = fmt::format("vantel-net-{}-{}", ::getpid(), seq++);
    ASSERT_TRUE(Run({"ip", "netns", "add", ns_}));
    created_ = true;
    own_ns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own_ns_, 0);
    ASSERT_GE(target, 0);
    ASSERT_EQ(::setns(target, CLONE_NEWNET), 0) << std::strerror(errno);
    ::close(target);
    entered_ = true;

    // The winnet commands stand in for route, netsh and powershell.
    old_path_ = EnvDir("PATH");
    ::setenv("PATH", (std::string(VANTEL_WINNET_DIR) + ":" + old_path_).c_str(), 1);

    // A physical-looking link with a default gateway, all inside the namespace.
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
             {"ip", "addr", "add", "192.0.2.2/24", "dev", "v0"},
             {"ip", "link", "set", "v0", "up"},
             {"ip", "link", "set", "v1", "up"},
             {"ip", "route", "add", "default", "via", "192.0.2.1"},
         }) {
      ASSERT_TRUE(Run(cmd));
    }
    // A veth's carrier comes up a moment after the link is set up; until
    // then its routes read "linkdown", and a snapshot taken then differs
    // from one taken later.
    bool carrier = false;
    for (int i = 0; i < 250 && !carrier; ++i) {
      carrier = Out({"ip", "route"}).find("linkdown") == std::string::npos;
      if (!carrier) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(carrier) << "v0 has no carrier after 5 s:\n" << Out({"ip", "route"});
    resolv_ = fs::path("/etc/netns") / ns_ / "resolv.conf";
    fs::create_directories(resolv_.parent_path());
    std::ofstream(resolv_) << "nameserver 192.0.2.53\nnameserver 127.0.0.53\nsearch example.test\n";

    auto lib = tun::LoadWintunFrom({bin});
    ASSERT_TRUE(lib) << lib.error().message();
    wintun_ = *lib;
  }

  void TearDown() override {
    if (entered_) {
      ::setenv("PATH", old_path_.c_str(), 1);
      EXPECT_EQ(::setns(own_ns_, CLONE_NEWNET), 0);
    }
    if (own_ns_ >= 0) ::close(own_ns_);
    if (created_) {
      EXPECT_TRUE(Run({"ip", "netns", "del", ns_}));
      std::error_code ec;
      fs::remove_all(fs::path("/etc/netns") / ns_, ec);
    }
  }

  // Runs a command in the namespace; true on success (the output is logged
  // into the test's failure message otherwise).
  bool Run(const std::vector<std::string>& cmd, std::string* output = nullptr) {
    std::vector<std::string> args(cmd.begin() + 1, cmd.end());
    base::RunOutput out = base::SystemRunner().Collected(cmd[0], args);
    if (output) *output = out.output;
    if (!out.status) ADD_FAILURE() << cmd[0] << " failed: " << out.status.error().message() << "\n" << out.output;
    return bool(out.status);
  }
  std::string Out(const std::vector<std::string>& cmd) {
    std::string out;
    Run(cmd, &out);
    return out;
  }
  bool LinkExists(const std::string& dev) {
    return bool(base::SystemRunner().Collected("ip", {"link", "show", "dev", dev}).status);
  }

  base::Result<std::unique_ptr<tun::Adapter>> CreateAdapter(const std::string& ip) {
    return tun::Adapter::Create(base::SystemRunner(), ip, "10.8.0.1", wintun_);
  }

  std::string ns_;
  fs::path resolv_;
  std::string old_path_;
  int own_ns_ = -1;
  bool created_ = false, entered_ = false;
  std::shared_ptr<const tun::WintunFunctions> wintun_;
  NetConfig net = NetConfig::System();
  base::testing::LogCapture log;
};

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n % 2) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The IPv4 header at the front of p, from 10.8.0.1 to 10.8.0.<dst>: no
// options, don't fragment, TTL 64, length p.size(), with its checksum.
void PutIpv4Header(std::vector<uint8_t>& p, uint16_t id, uint8_t proto, uint8_t dst) {
  const uint16_t total = static_cast<uint16_t>(p.size());
  const uint8_t ip[20] = {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total),
                          static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x40, 0, 64, proto,
                          0, 0, 10, 8, 0, 1, 10, 8, 0, dst};
  std::copy(ip, ip + 20, p.begin());
  const uint16_t sum = Checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(sum >> 8);
  p[11] = static_cast<uint8_t>(sum);
}

// An ICMP echo request from 10.8.0.1 (the far end of the tunnel) to 10.8.0.2.
std::vector<uint8_t> EchoRequest(uint16_t id, size_t payload) {
  std::vector<uint8_t> p(20 + 8 + payload);
  PutIpv4Header(p, /*id=*/1, /*proto=*/1, /*dst=*/2);
  uint8_t* icmp = p.data() + 20;
  icmp[0] = 8;  // echo request
  icmp[4] = static_cast<uint8_t>(id >> 8);
  icmp[5] = static_cast<uint8_t>(id);
  icmp[7] = 1;  // sequence 1
  for (size_t i = 0; i < payload; ++i) icmp[8 + i] = static_cast<uint8_t>('a' + i % 26);
  const uint16_t sum = Checksum(icmp, 8 + payload);
  icmp[2] = static_cast<uint8_t>(sum >> 8);
  icmp[3] = static_cast<uint8_t>(sum);
  return p;
}

// Reads until the echo reply with this identifier comes out of the adapter
// (the kernel may send other packets first). Gives up after ten seconds by
// closing the adapter, which ends the waiting read.
std::vector<uint8_t> ReadReply(tun::Adapter& a, uint16_t id, size_t bufSize, size_t* full = nullptr) {
  auto reader = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(bufSize);
    for (;;) {
      auto n = a.Read(buf);
      if (!n) return std::vector<uint8_t>{};
      if (*n >= 28 && buf[0] >> 4 == 4 && buf[9] == 1 && buf[20] == 0 && buf[24] == (id >> 8) &&
          buf[25] == (id & 0xFF)) {
        if (full) *full = (buf[2] << 8) | buf[3];
        return std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(*n));
      }
    }
  });
  if (reader.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "no echo reply within 10 s";
    (void)a.Close();
  }
  return reader.get();
}

TEST_F(NetnsTest, AdapterExchangesPacketsWithTheKernel) {
  auto a = CreateAdapter("10.8.0.2");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_NE(Out({"ip", "-4", "addr", "show", "dev", "vantelvpn"}).find("inet 10.8.0.2/24"), std::string::npos);
  // The driver's own messages reach the service log.
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[vantelsvc] wintun: Created adapter vantelvpn"), lines.end());

  const std::vector<uint8_t> req = EchoRequest(0x1234, 32);
  auto n = (*a)->Write(req);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, req.size());
  const std::vector<uint8_t> reply = ReadReply(**a, 0x1234, 1500);
  ASSERT_EQ(reply.size(), req.size());
  EXPECT_TRUE(std::equal(reply.begin() + 12, reply.begin() + 16, req.begin() + 16));  // source = our destination
  EXPECT_TRUE(std::equal(reply.begin() + 16, reply.begin() + 20, req.begin() + 12));
  EXPECT_TRUE(std::equal(reply.begin() + 28, reply.end(), req.begin() + 28));           // payload echoed

  // A 2000-byte reply read into a 1500-byte buffer is cut to 1500.
  ASSERT_TRUE(Run({"ip", "link", "set", "dev", "vantelvpn", "mtu", "3000"}));
  ASSERT_TRUE((*a)->Write(EchoRequest(0x4321, 2000 - 28)));
  size_t full = 0;
  const std::vector<uint8_t> cut = ReadReply(**a, 0x4321, 1500, &full);
  EXPECT_EQ(full, 2000u);
  EXPECT_EQ(cut.size(), 1500u);

  ASSERT_TRUE((*a)->Close());
  EXPECT_FALSE(LinkExists("vantelvpn"));
}

// Received packets point into the shim's own buffer, as the driver's point
// into its ring; one the caller still holds must survive the reads after it.
TEST_F(NetnsTest, AReceivedPacketStaysIntactWhileHeld) {
  const tun::WintunFunctions& w = *wintun_;
  WintunAdapterHandle adapter = w.CreateAdapter(u"VANTEL VPN", u"VANTEL", nullptr);
  ASSERT_NE(adapter, nullptr) << std::strerror(errno);
  WintunSessionHandle session = w.StartSession(adapter, 0x400000);
  ASSERT_NE(session, nullptr) << std::strerror(errno);
  ASSERT_TRUE(Run({"ip", "addr", "add", "10.8.0.2/24", "dev", "vantelvpn"}));

  const auto send = [&](const std::vector<uint8_t>& pkt) {
    uint8_t* p = w.AllocateSendPacket(session, static_cast<uint32_t>(pkt.size()));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, pkt.data(), pkt.size());
    w.SendPacket(session, p);
  };
  // The next echo reply out of the adapter; other packets are given back.
  const auto nextReply = [&]() -> std::pair<const uint8_t*, uint32_t> {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      uint32_t size = 0;
      uint8_t* p = w.ReceivePacket(session, &size);
      if (p == nullptr) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (size >= 28 && p[9] == 1 && p[20] == 0) return {p, size};
      w.ReleaseReceivePacket(session, p);
    }
    return {nullptr, 0};
  };

  send(EchoRequest(0x1111, 32));
  const auto [first, firstSize] = nextReply();
  ASSERT_NE(first, nullptr) << "no echo reply";
  const std::vector<uint8_t> firstCopy(first, first + firstSize);
  // Held while the next packets are read (each a read of its own).
  for (uint16_t id : {0x2222, 0x3333}) {
    send(EchoRequest(id, 32));
    const auto [p, size] = nextReply();
    ASSERT_NE(p, nullptr) << "no echo reply";
    EXPECT_EQ((p[24] << 8) | p[25], id);
    w.ReleaseReceivePacket(session, p);
  }
  EXPECT_EQ(std::vector<uint8_t>(first, first + firstSize), firstCopy);
  w.ReleaseReceivePacket(session, first);

  // Given back, the buffer serves the next reads again.
  send(EchoRequest(0x4444, 32));
  const auto [last, lastSize] = nextReply();
  ASSERT_NE(last, nullptr) << "no echo reply";
  EXPECT_EQ((last[24] << 8) | last[25], 0x4444);
  w.ReleaseReceivePacket(session, last);
  w.EndSession(session);
  w.CloseAdapter(adapter);
}

// A TCP segment from 10.8.0.1:port to 10.8.0.9:7000 (not an address of this
// host: the kernel drops it after the capture saw it), acknowledgement flag
// only, with whole checksums. The payload is a pattern of the port and the
// byte's place in the stream, so a byte out of place shows.
uint8_t StreamByte(uint16_t port, uint32_t at) { return static_cast<uint8_t>(at * 131 + (at >> 8) + port); }

std::vector<uint8_t> TcpSegment(uint16_t port, uint32_t seq, size_t payload) {
  std::vector<uint8_t> p(40 + payload);
  PutIpv4Header(p, /*id=*/0, /*proto=*/6, /*dst=*/9);
  const uint8_t* ip = p.data();
  uint8_t* t = p.data() + 20;
  t[0] = static_cast<uint8_t>(port >> 8), t[1] = static_cast<uint8_t>(port);
  t[2] = 7000 >> 8, t[3] = 7000 & 0xFF;
  for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  t[11] = 1;     // acknowledgement number
  t[12] = 0x50;  // 20-byte header
  t[13] = 0x10;  // ACK
  t[14] = 0xFF;  // window
  for (size_t i = 0; i < payload; ++i) t[20 + i] = StreamByte(port, seq + static_cast<uint32_t>(i));
  // Pseudo-header (addresses, protocol, length) followed by the segment.
  std::vector<uint8_t> sum(12 + 20 + payload);
  std::copy(ip + 12, ip + 20, sum.begin());
  sum[9] = 6;
  sum[10] = static_cast<uint8_t>((20 + payload) >> 8), sum[11] = static_cast<uint8_t>(20 + payload);
  std::copy(t, t + 20 + payload, sum.begin() + 12);
  const uint16_t c = Checksum(sum.data(), sum.size());
  t[16] = static_cast<uint8_t>(c >> 8), t[17] = static_cast<uint8_t>(c);
  return p;
}

// Bursts of one flow's segments, joined into super-packets on their way
// into the kernel, with lone packets of a second flow in between and pauses
// that end the bursts: every segment must reach the kernel once, whole and
// in the order it was sent. A capture on the interface sees what was
// written, super-packets as they are.
TEST_F(NetnsTest, SentBurstsReachTheKernelWholeAndInOrder) {
  const tun::WintunFunctions& w = *wintun_;
  WintunAdapterHandle adapter = w.CreateAdapter(u"VANTEL VPN", u"VANTEL", nullptr);
  ASSERT_NE(adapter, nullptr) << std::strerror(errno);
  WintunSessionHandle session = w.StartSession(adapter, 0x400000);
  ASSERT_NE(session, nullptr) << std::strerror(errno);
  ASSERT_TRUE(Run({"ip", "addr", "add", "10.8.0.2/24", "dev", "vantelvpn"}));

  const int cap = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
  ASSERT_GE(cap, 0) << std::strerror(errno);
  const int big = 256 << 20;
  ASSERT_EQ(::setsockopt(cap, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big), 0) << std::strerror(errno);
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_ALL);
  at.sll_ifindex = static_cast<int>(::if_nametoindex("vantelvpn"));
  ASSERT_EQ(::bind(cap, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  timeval tick{0, 200000};
  ::setsockopt(cap, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);

  constexpr uint16_t kBulk = 40000, kLone = 40001;
  constexpr size_t kSeg = 1200;
  constexpr int kSegments = 20000;
  std::map<uint16_t, uint32_t> sent;  // port -> bytes
  std::atomic<bool> sending{true};

  struct Seen {
    std::map<uint16_t, uint32_t> next;  // port -> the stream offset expected next
    std::vector<std::string> faults;
    size_t packets = 0, joined = 0;
  } seen;
  std::thread capture([&] {
    std::vector<uint8_t> buf(70000);
    for (;;) {
      sockaddr_ll from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = ::recvfrom(cap, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) {
        if (!sending.load()) return;  // the last read timed out after the sending ended
        continue;
      }
      if (from.sll_pkttype == PACKET_OUTGOING || n < 40 || buf[0] != 0x45 || buf[9] != 6) continue;
      const size_t total = (buf[2] << 8) | buf[3];
      const size_t hdr = 20 + (buf[32] >> 4) * 4;
      const uint16_t port = static_cast<uint16_t>(buf[20] << 8 | buf[21]);
      if (total != static_cast<size_t>(n) || total < hdr) {
        seen.faults.push_back(fmt::format("a packet of {} bytes says {}", n, total));
        continue;
      }
      const uint32_t seq = static_cast<uint32_t>(buf[24] << 24 | buf[25] << 16 | buf[26] << 8 | buf[27]);
      uint32_t& next = seen.next[port];
      if (seq != next && seen.faults.size() < 10) {
        seen.faults.push_back(fmt::format("port {}: bytes from {} arrived when {} was next", port, seq, next));
      }
      for (size_t i = hdr; i < total && seen.faults.size() < 10; ++i) {
        const uint32_t off = seq + static_cast<uint32_t>(i - hdr);
        if (buf[i] != StreamByte(port, off)) {
          seen.faults.push_back(fmt::format("port {}: byte {} damaged", port, off));
          break;
        }
      }
      next = std::max(next, seq + static_cast<uint32_t>(total - hdr));
      ++seen.packets;
      if (total - hdr > kSeg) ++seen.joined;
    }
  });

  // Built beforehand, so that the packets come as fast as a busy tunnel's.
  std::vector<std::vector<uint8_t>> order;
  const auto add = [&](uint16_t port) {
    order.push_back(TcpSegment(port, sent[port], kSeg));
    sent[port] += kSeg;
  };
  for (int i = 0; i < kSegments; ++i) {
    add(kBulk);
    if (i % 97 == 0) add(kLone);
  }
  for (size_t i = 0; i < order.size(); ++i) {
    uint8_t* p = w.AllocateSendPacket(session, static_cast<uint32_t>(order[i].size()));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, order[i].data(), order[i].size());
    w.SendPacket(session, p);
    if (i % 1000 == 999) std::this_thread::sleep_for(1ms);
  }
  // Everything sent is with the kernel once the session ends.
  w.EndSession(session);
  sending = false;
  capture.join();

  tpacket_stats stats{};
  socklen_t statsLen = sizeof stats;
  ASSERT_EQ(::getsockopt(cap, SOL_PACKET, PACKET_STATISTICS, &stats, &statsLen), 0);
  ::close(cap);
  w.CloseAdapter(adapter);
  ASSERT_EQ(stats.tp_drops, 0u) << "the capture itself lost packets";
  EXPECT_TRUE(seen.faults.empty()) << fmt::format("{}", fmt::join(seen.faults, "\n"));
  EXPECT_EQ(seen.next[kBulk], sent[kBulk]);
  EXPECT_EQ(seen.next[kLone], sent[kLone]);
  // The bursts went in joined, or this saw only the one-by-one path.
  EXPECT_GT(seen.joined, 0u);
}

// A UDP datagram from 10.8.0.1:fromPort to 10.8.0.2:toPort (no checksum).
std::vector<uint8_t> UdpDatagram(uint16_t fromPort, uint16_t toPort) {
  std::vector<uint8_t> p(20 + 8 + 4, 0);
  PutIpv4Header(p, /*id=*/1, /*proto=*/17, /*dst=*/2);
  const uint8_t udp[8] = {static_cast<uint8_t>(fromPort >> 8), static_cast<uint8_t>(fromPort),
                          static_cast<uint8_t>(toPort >> 8), static_cast<uint8_t>(toPort), 0, 12, 0, 0};
  std::copy(udp, udp + 8, p.begin() + 20);
  return p;
}

// A UDP socket bound to 10.8.0.2:port, or -1.
int BoundUdpSocket(uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(0x0A080002);  // 10.8.0.2
  if (::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    const int e = errno;
    ::close(s);
    errno = e;
    return -1;
  }
  return s;
}

// While a busy flow fills the device, a packet of a quiet one (a ping, a DNS
// question) is not read after everything the busy flow queued before it;
// and the busy flow still comes out whole and in order.
TEST_F(NetnsTest, AQuietFlowIsNotReadBehindABusyOne) {
  auto a = CreateAdapter("10.8.0.2");
  ASSERT_TRUE(a) << a.error().message();
  constexpr uint16_t kBusy = 5001, kQuiet = 5002, kFar = 6000;
  constexpr int kQueued = 300;  // within the device's queue length of 500
  int socks[2];
  for (int i = 0; i < 2; ++i) {
    socks[i] = BoundUdpSocket(i == 0 ? kBusy : kQuiet);
    ASSERT_GE(socks[i], 0) << std::strerror(errno);
  }
  // Both flows have been heard from the far end, as a connection has.
  ASSERT_TRUE((*a)->Write(UdpDatagram(kFar, kBusy)));
  ASSERT_TRUE((*a)->Write(UdpDatagram(kFar, kQuiet)));

  const auto sendFrom = [&](int s, uint32_t seq) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kFar);
    to.sin_addr.s_addr = htonl(0x0A080001);
    return ::sendto(s, &seq, sizeof seq, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof seq;
  };
  for (uint32_t i = 0; i < kQueued; ++i) ASSERT_TRUE(sendFrom(socks[0], i)) << std::strerror(errno);
  ASSERT_TRUE(sendFrom(socks[1], 0)) << std::strerror(errno);

  int busyBefore = -1;  // busy datagrams read before the quiet one
  uint32_t busyNext = 0;
  std::vector<uint8_t> buf(2000);
  while (busyBefore < 0 || busyNext < kQueued) {
    auto n = (*a)->TryRead(buf);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_GT(*n, 0u) << "the device ran dry with " << busyNext << " busy datagrams read, quiet one "
                      << (busyBefore < 0 ? "not" : "") << " seen";
    if (*n != 32 || buf[9] != 17) continue;  // what else the kernel sends
    const uint16_t from = static_cast<uint16_t>(buf[20] << 8 | buf[21]);
    uint32_t seq;
    std::memcpy(&seq, buf.data() + 28, sizeof seq);
    if (from == kQuiet) {
      busyBefore = static_cast<int>(busyNext);
    } else if (from == kBusy) {
      ASSERT_EQ(seq, busyNext) << "busy datagrams out of order";
      ++busyNext;
    }
  }
  for (int s : socks) ::close(s);
  EXPECT_LE(busyBefore, 2) << "the quiet datagram waited behind " << busyBefore << " busy ones";
}

// Answers that come one at a time, a fraction of a millisecond apart (pings
// back to back, a chain of small requests), have nothing to wait for: each
// is with the kernel by the time the send returns, not held for a batch.
TEST_F(NetnsTest, LonePacketsCloseTogetherAreWrittenAtOnce) {
  auto a = CreateAdapter("10.8.0.2");
  ASSERT_TRUE(a) << a.error().message();
  constexpr uint16_t kPort = 5003, kFar = 6000;
  const int s = BoundUdpSocket(kPort);
  ASSERT_GE(s, 0) << std::strerror(errno);

  std::vector<uint8_t> answer = UdpDatagram(kFar, kPort);
  int late = 0;
  for (uint32_t i = 0; i < 50; ++i) {
    std::memcpy(answer.data() + 28, &i, sizeof i);
    ASSERT_TRUE((*a)->Write(answer));
    // An earlier answer written late may be queued before this one.
    bool here = false;
    uint32_t got;
    while (!here && ::recv(s, &got, sizeof got, MSG_DONTWAIT) == sizeof got) here = got == i;
    if (!here) ++late;
    // 60 us apart: well past a burst, well short of a pause. (A sleep could
    // not promise the short side.)
    const auto done = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - done < 60us) {
    }
  }
  ::close(s);
  EXPECT_EQ(late, 0) << late << " of 50 answers were not with the kernel when their send returned";
}

TEST_F(NetnsTest, FailedCreateLeavesNoAdapter) {
  struct Case {
    const char* ip;
    const char* want;
  };
  const Case cases[] = {
      {"10.8.0", "invalid VPN IP: 10.8.0"},
      {"2001:db8::2", "netsh assign IP: exit status 1: The parameter is incorrect. (address=2001:db8::2)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    auto a = CreateAdapter(c.ip);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), c.want);
    EXPECT_FALSE(LinkExists("vantelvpn"));
  }
}

TEST_F(NetnsTest, RoutesAreRestoredExactly) {
  const std::string before = Out({"ip", "route"});
  auto gw = net.SaveDefaultRoute();
  ASSERT_TRUE(gw) << gw.error().message();
  EXPECT_EQ(*gw, "192.0.2.1");

  for (const bool split : {false, true}) {
    SCOPED_TRACE(split ? "split mode" : "full-tunnel mode");
    auto lan = net.AddServerHostRoute("198.51.100.7:443", *gw);
    ASSERT_TRUE(lan) << lan.error().message();
    std::vector<HostRoute> dnsRoutes;
    if (!split) {
      dnsRoutes = net.AddDNSRoutesVia(*gw).value();  // the loopback server is left out
      EXPECT_EQ(dnsRoutes, (std::vector<HostRoute>{{"192.0.2.53/32", "192.0.2.1", ""}}));
    }
    auto a = CreateAdapter("10.8.0.2");
    ASSERT_TRUE(a) << a.error().message();

    std::vector<HostRoute> tunRoutes;
    if (split) {
      tunRoutes = net.AddSplitRoutes({"10.0.0.0/8", "10.1.2.3/8", "172.16.0.0/12"}, "10.8.0.1").value();
      // ip refuses a prefix with host bits set; that route is logged and left out.
      EXPECT_EQ(tunRoutes.size(), 2u);
    } else {
      auto def = net.SetDefaultRouteTUN("10.8.0.1");
      ASSERT_TRUE(def) << def.error().message();
      tunRoutes = *def;
    }
    const std::string during = Out({"ip", "route"});
    EXPECT_NE(during.find("198.51.100.7 via 192.0.2.1 dev v0"), std::string::npos) << during;
    if (split) {
      EXPECT_NE(during.find("default via 192.0.2.1 dev v0"), std::string::npos) << during;
      EXPECT_NE(during.find("10.0.0.0/8 via 10.8.0.1 dev vantelvpn metric 1"), std::string::npos) << during;
      EXPECT_NE(during.find("172.16.0.0/12 via 10.8.0.1 dev vantelvpn metric 1"), std::string::npos) << during;
    } else {
      EXPECT_NE(during.find("192.0.2.53 via 192.0.2.1 dev v0"), std::string::npos) << during;
      // The machine's default route stays as it was; the two halves beat it.
      EXPECT_EQ(Out({"ip", "route", "show", "exact", "0.0.0.0/0"}), "default via 192.0.2.1 dev v0 \n");
      EXPECT_NE(during.find("0.0.0.0/1 via 10.8.0.1 dev vantelvpn metric 1"), std::string::npos) << during;
      EXPECT_NE(during.find("128.0.0.0/1 via 10.8.0.1 dev vantelvpn metric 1"), std::string::npos) << during;
      EXPECT_NE(Out({"ip", "route", "get", "8.8.8.8"}).find("dev vantelvpn"), std::string::npos);
    }

    // The teardown, in its order.
    net.DelTunRoutes(tunRoutes);
    std::vector<HostRoute> lanRoutes = *lan;
    lanRoutes.insert(lanRoutes.end(), dnsRoutes.begin(), dnsRoutes.end());
    net.DelLanRoutes(lanRoutes);
    ASSERT_TRUE((*a)->Close());
    EXPECT_EQ(Out({"ip", "route"}), before);
  }
}

// By name or by index, and cleared also once the adapter is gone (a
// repair after a crash): the servers come and go with nothing else touched.
TEST_F(NetnsTest, AdapterDNSIsSetAndCleared) {
  const std::string before = ReadFile(resolv_);
  const struct {
    const char* name;
    bool byIndex;
    bool adapterGoneFirst;
  } cases[] = {
      {"by name", false, false},
      {"by index", true, false},
      {"by index, adapter gone", true, true},
      {"by name, adapter gone", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = CreateAdapter("10.8.0.2");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(net.GetSystemDNSServers(), (std::vector<std::string>{"192.0.2.53"}));
    const std::string iface = c.byIndex ? std::to_string((*a)->Index()) : std::string(kAdapterName);

    ASSERT_TRUE(net.SetAdapterDNS(iface, {"10.9.0.1", "10.9.0.2", "10.9.0.3"}));
    EXPECT_EQ(net.GetSystemDNSServers(),
              (std::vector<std::string>{"10.9.0.1", "10.9.0.2", "10.9.0.3", "192.0.2.53"}));
    if (c.adapterGoneFirst) {
      ASSERT_TRUE((*a)->Close());
    }
    ASSERT_TRUE(net.ClearAdapterDNS(iface));
    EXPECT_EQ(ReadFile(resolv_), before);
    if (!c.adapterGoneFirst) {
      ASSERT_TRUE((*a)->Close());
    }
  }
}

}  // namespace
}  // namespace service
