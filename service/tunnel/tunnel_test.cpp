// The real pumps against a peer speaking the server's side of the session,
// over an in-process link, with an in-memory adapter and a recording runner.
#include "service/tunnel/tunnel.h"

#include <dirent.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <thread>

#include "base/testing/fake_runner.h"
#include "base/testing/log_capture.h"
#include "tests/support/socket_conn.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using base::Bytes;

// An adapter in memory: packets the test injects come out of Read; what the
// pumps write is collected. Close wakes a waiting Read unless told to hang.
class MemTun final : public TunDevice {
 public:
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !in_.empty() || (closed_ && !hangOnClose_) || released_; });
    --waiting_;
    if (in_.empty()) return base::Fail("file already closed");
    Bytes p = std::move(in_.front());
    in_.pop_front();
    const size_t n = std::min(p.size(), buf.size());
    std::copy_n(p.begin(), n, buf.begin());
    return n;
  }
  base::Result<size_t> TryRead(std::span<uint8_t> buf) override {
    std::lock_guard lock(mu_);
    if (in_.empty()) {
      if (closed_ && !hangOnClose_) return base::Fail("file already closed");
      return size_t{0};
    }
    Bytes p = std::move(in_.front());
    in_.pop_front();
    ++tryReads_;
    const size_t n = std::min(p.size(), buf.size());
    std::copy_n(p.begin(), n, buf.begin());
    return n;
  }
  int tryReads() {
    std::lock_guard lock(mu_);
    return tryReads_;
  }
  base::Result<size_t> Write(base::ByteView packet) override {
    if (writeDelay_ > 0us) std::this_thread::sleep_for(writeDelay_);
    std::lock_guard lock(mu_);
    out_.emplace_back(packet.begin(), packet.end());
    cv_.notify_all();
    return packet.size();
  }
  base::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    closedAt_ = ++events_;
    cv_.notify_all();
    if (throwOnClose_) throw std::runtime_error("adapter close blew up");
    return {};
  }
  void Inject(Bytes p) {
    std::lock_guard lock(mu_);
    in_.push_back(std::move(p));
    cv_.notify_all();
  }
  bool WaitForOut(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return out_.size() >= n; });
  }
  std::vector<Bytes> out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool WaitForReader(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return waiting_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool hangOnClose_ = false;
  bool throwOnClose_ = false;
  std::chrono::microseconds writeDelay_{0};  // a slow adapter; set before the pumps start

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> in_;
  std::vector<Bytes> out_;
  bool closed_ = false, released_ = false;
  int events_ = 0, closedAt_ = 0, waiting_ = 0, tryReads_ = 0;
};

size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

const Bytes kKey(32, 0x21);

Bytes Packet(int i, size_t len = 100) {
  Bytes p(len, static_cast<uint8_t>(i));
  p[0] = 0x45;
  p[1] = static_cast<uint8_t>(i >> 8);
  p[2] = static_cast<uint8_t>(i);
  return p;
}

class Pumps : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tasks of an earlier test may still be on their way out.
    for (int i = 0; i < 200 && ThreadCount() > 1; ++i) std::this_thread::sleep_for(10ms);
    threadsBefore_ = ThreadCount();
    runner_ = std::make_shared<base::testing::FakeRunner>();
    net_ = std::make_unique<NetConfig>(runner_);
    timings_.keepaliveInterval = 100ms;
    timings_.readDeadline = 2s;
    timings_.tunReaderWait = 300ms;
    tunOwned_ = std::make_unique<MemTun>();
    tun_ = tunOwned_.get();
  }

  // A test that failed half-way must not leave its pumps running into the
  // next one.
  void TearDown() override {
    if (ts_ && !ts_->done().IsClosed()) {
      ts_->closeNet();
      (void)ts_->done().WaitFor(5s);
    }
  }

  // The session over a fresh link, with the timings the test has set.
  void Make() {
    auto [client, server] = testsupport::SocketConn::Pair();
    peerConn_ = std::move(server);
    peer_ = std::make_unique<glint1::ClientSession>(std::move(*glint1::Session::NewSession(kKey)), Bytes{});
    ts_ = std::make_shared<tunnelSession>(
        std::move(client), std::make_unique<glint1::ClientSession>(std::move(*glint1::Session::NewSession(kKey)), Bytes{}),
        std::move(tunOwned_), *net_, timings_);
  }

  void Start(routeState rs = FullTunnelState()) {
    if (!ts_) Make();
    // Hold the session only through the running task, as the manager does
    // once the pumps own it.
    std::thread([ts = ts_, rs]() mutable { ts->runTunnel(std::move(rs)); }).detach();
  }

  static routeState FullTunnelState() {
    routeState rs;
    rs.origGateway = "192.168.1.1";
    rs.lanRoutes = {{"203.0.113.7/32", "192.168.1.1", ""}, {"192.168.1.53/32", "192.168.1.1", ""}};
    rs.tunRoutes = {{"0.0.0.0/1", "10.8.0.1", "VANTEL VPN"}, {"128.0.0.0/1", "10.8.0.1", "VANTEL VPN"}};
    rs.adapterName = "VANTEL VPN";
    rs.dnsSet = true;
    return rs;
  }

  // Reads the next frame the client sent, skipping keepalives.
  base::Result<glint1::Frame> PeerReadData() {
    for (;;) {
      peerConn_->SetReadDeadline(glint1::Clock::now() + 5s);
      auto f = peer_->ReadFrame(*peerConn_);
      if (!f || f->type != glint1::TypeKeepalive) return f;
    }
  }

  void PeerSend(uint8_t typ, uint32_t stream, base::ByteView payload) {
    ASSERT_TRUE(peer_->WriteFrame(*peerConn_, typ, stream, payload));
  }

  bool HasLine(const std::vector<std::string>& lines, const std::string& want) {
    return std::find(lines.begin(), lines.end(), want) != lines.end();
  }

  void ExpectNoThreadLeft() {
    // The pump tasks end just after done; give them a moment to be reaped.
    for (int i = 0; i < 100 && ThreadCount() > threadsBefore_; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ThreadCount(), threadsBefore_);
  }

  base::testing::LogCapture log_;
  size_t threadsBefore_ = 0;
  std::unique_ptr<testsupport::SocketConn> peerConn_;
  std::unique_ptr<glint1::ClientSession> peer_;
  std::unique_ptr<MemTun> tunOwned_;
  MemTun* tun_ = nullptr;
  std::shared_ptr<base::testing::FakeRunner> runner_;
  std::unique_ptr<NetConfig> net_;
  TunnelTimings timings_;
  std::shared_ptr<tunnelSession> ts_;
};

TEST_F(Pumps, PacketsBothWaysInOrderThenServerCloseTearsDownInOrder) {
  Start();
  constexpr int kCount = 300;
  std::thread injector([&] {
    for (int i = 0; i < kCount; ++i) tun_->Inject(Packet(i, 60 + i % 1400));
  });
  for (int i = 0; i < kCount; ++i) {
    auto f = PeerReadData();
    ASSERT_TRUE(f) << i << ": " << f.error().message();
    ASSERT_EQ(f->type, glint1::TypeData);
    ASSERT_EQ(f->streamID, glint1::TunStreamID);
    ASSERT_EQ(f->payload, Packet(i, 60 + i % 1400)) << "packet " << i;
  }
  injector.join();
  for (int i = 0; i < kCount; ++i) PeerSend(glint1::TypeData, 1, Packet(i, 1500));
  // A generous bound: 300 sealed frames take long under sanitizers on a busy machine.
  ASSERT_TRUE(tun_->WaitForOut(kCount, 60s)) << tun_->out().size() << " of " << kCount << " packets written";
  const auto got = tun_->out();
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], Packet(i, 1500)) << "packet " << i;

  const size_t callsBefore = runner_->calls().size();
  const std::string reason = "maintenance";
  PeerSend(glint1::TypeClose, 0, base::ByteView(reinterpret_cast<const uint8_t*>(reason.data()), reason.size()));
  ASSERT_TRUE(ts_->done().WaitFor(5s));
  EXPECT_TRUE(tun_->closed());
  EXPECT_TRUE(ts_->cancelled());

  const auto lines = log_.lines();
  EXPECT_TRUE(HasLine(lines, "[vantelsvc] server closed: maintenance"));
  // The teardown, as the machine sees it: adapter DNS back to automatic,
  // routes through the adapter removed, host routes removed (each by its
  // gateway); the default route was never touched.
  std::vector<std::string> cmds;
  const auto calls = runner_->calls();
  for (size_t i = callsBefore; i < calls.size(); ++i) cmds.push_back(calls[i].Show());
  const std::vector<std::string> want = {
      "netsh [interface] [ip] [set] [dns] [name=VANTEL VPN] [source=dhcp]",
      "netsh [interface] [ipv4] [delete] [route] [prefix=0.0.0.0/1] [interface=VANTEL VPN] [nexthop=10.8.0.1] [store=active]",
      "netsh [interface] [ipv4] [delete] [route] [prefix=128.0.0.0/1] [interface=VANTEL VPN] [nexthop=10.8.0.1] [store=active]",
      "route [delete] [203.0.113.7] [mask] [255.255.255.255] [192.168.1.1]",
      "route [delete] [192.168.1.53] [mask] [255.255.255.255] [192.168.1.1]",
  };
  EXPECT_EQ(cmds, want);
  // The log shows the order of the steps around them.
  auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  EXPECT_LT(at("[vantelsvc] cleanup: waiting for net (server reader, keepalive)"), at("[vantelsvc] cleanup: routes/dns"));
  EXPECT_LT(at("[vantelsvc] cleanup: routes/dns"), at("[vantelsvc] cleanup: closing tun adapter"));
  EXPECT_LT(at("[vantelsvc] cleanup: closing tun adapter"), at("[vantelsvc] cleanup: tun reader exited"));
  ts_.reset();
  ExpectNoThreadLeft();
}

// Packets already waiting when the reader wakes go out in one write, and the
// order on the wire (and so the nonce order) stays the order of the adapter.
TEST_F(Pumps, WaitingPacketsAreBatchedInOrder) {
  for (int i = 0; i < 200; ++i) tun_->Inject(Packet(i, 1400));
  Start();
  for (int i = 0; i < 200; ++i) {
    auto f = PeerReadData();
    ASSERT_TRUE(f) << i << ": " << f.error().message();
    ASSERT_EQ(f->payload, Packet(i, 1400)) << "packet " << i;
  }
  EXPECT_GT(tun_->tryReads(), 150);  // most came through the non-waiting read
  ts_->closeNet();
  ASSERT_TRUE(ts_->done().WaitFor(5s));
}

TEST_F(Pumps, CloseOnAnotherStreamIsNotLogged) {
  Start();
  PeerSend(glint1::TypeClose, 5, Bytes{'x'});
  ASSERT_TRUE(ts_->done().WaitFor(5s));
  for (const auto& l : log_.lines()) EXPECT_EQ(l.find("server closed"), std::string::npos) << l;
  ts_.reset();
  ExpectNoThreadLeft();
}

TEST_F(Pumps, KeepalivesAreTheNineByteFrame) {
  Start();
  int keepalives = 0;
  const auto until = glint1::Clock::now() + 450ms;
  while (glint1::Clock::now() < until) {
    peerConn_->SetReadDeadline(until);
    auto f = glint1::ReadFrame(*peerConn_);  // plain: keepalives are never sealed
    if (!f) break;
    EXPECT_EQ(f->type, glint1::TypeKeepalive);
    EXPECT_EQ(f->streamID, 0u);
    EXPECT_TRUE(f->payload.empty());
    ++keepalives;
  }
  EXPECT_GE(keepalives, 3);  // one per 100 ms, the first after 100 ms
  EXPECT_LE(keepalives, 5);
  ts_->closeNet();
  ASSERT_TRUE(ts_->done().WaitFor(5s));
}

TEST_F(Pumps, SilentServerEndsWithKeepaliveTimeoutDespiteKeepalives) {
  timings_.readDeadline = 350ms;
  Start();
  int keepalives = 0;
  peerConn_->SetReadDeadline(glint1::Clock::now() + 5s);
  while (auto f = glint1::ReadFrame(*peerConn_)) {
    if (f->type == glint1::TypeKeepalive) ++keepalives;
  }
  ASSERT_TRUE(ts_->done().WaitFor(5s));
  EXPECT_GE(keepalives, 2);
  EXPECT_TRUE(HasLine(log_.lines(), "[vantelsvc] keepalive timeout, disconnecting"));
  ts_.reset();
  ExpectNoThreadLeft();
}

TEST_F(Pumps, FrameThatDoesNotOpenEndsTheSession) {
  Start();
  ASSERT_TRUE(glint1::WriteFrame(*peerConn_, glint1::TypeData, 1, Bytes(64, 0x77)));  // not sealed
  ASSERT_TRUE(ts_->done().WaitFor(5s));
  EXPECT_TRUE(HasLine(log_.lines(), "[vantelsvc] read error: aead: decryption failed"));
  EXPECT_TRUE(tun_->out().empty());
  ts_.reset();
  ExpectNoThreadLeft();
}

TEST_F(Pumps, DataOnStreamZeroIsOpenedAndDropped) {
  Start();
  PeerSend(glint1::TypeData, 0, Packet(1));  // advances the receive counter
  PeerSend(glint1::TypeData, 7, Packet(2));
  PeerSend(glint1::TypeOpen, 1, Packet(3));  // unhandled types are dropped
  PeerSend(glint1::TypeData, 1, Packet(4));  // still opens
  ASSERT_TRUE(tun_->WaitForOut(1, 5s));
  std::this_thread::sleep_for(50ms);
  const auto out = tun_->out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Packet(4));
  EXPECT_FALSE(ts_->done().IsClosed());
  ts_->closeNet();
  ASSERT_TRUE(ts_->done().WaitFor(5s));
}

TEST_F(Pumps, CloseNetFromOutsideEndsEverythingOnce) {
  Start();
  PeerSend(glint1::TypeData, 1, Packet(9));
  ASSERT_TRUE(tun_->WaitForOut(1, 5s));
  ts_->closeNet();
  ts_->closeNet();  // only the first acts
  ASSERT_TRUE(ts_->done().WaitFor(5s));
  // (The server reader logs the closed connection as a read error only when
  // the close finds it inside a read, so that line is not asserted here.)
  EXPECT_TRUE(HasLine(log_.lines(), "[vantelsvc] cleanup: tun reader exited"));
  // Peer sees the end of the stream.
  peerConn_->SetReadDeadline(glint1::Clock::now() + 2s);
  base::Result<glint1::Frame> f = base::Fail("none");
  while ((f = glint1::ReadFrame(*peerConn_))) {
  }
  EXPECT_TRUE(f.error().Is(base::ErrEOF())) << f.error().message();
  ts_.reset();
  ExpectNoThreadLeft();
}

TEST_F(Pumps, SplitModeTeardownLeavesDefaultRouteAndDNSAlone) {
  routeState rs;
  rs.origGateway = "192.168.1.1";
  rs.lanRoutes = {{"203.0.113.7/32", "192.168.1.1", ""}};
  rs.tunRoutes = {{"10.0.0.0/8", "10.8.0.1", "VANTEL VPN"}, {"192.168.50.0/24", "10.8.0.1", "VANTEL VPN"}};
  rs.adapterName = "VANTEL VPN";
  Start(rs);
  ts_->closeNet();
  ASSERT_TRUE(ts_->done().WaitFor(5s));
  std::vector<std::string> cmds;
  for (const auto& c : runner_->calls()) cmds.push_back(c.Show());
  const std::vector<std::string> want = {
      "netsh [interface] [ipv4] [delete] [route] [prefix=10.0.0.0/8] [interface=VANTEL VPN] [nexthop=10.8.0.1] [store=active]",
      "netsh [interface] [ipv4] [delete] [route] [prefix=192.168.50.0/24] [interface=VANTEL VPN] [nexthop=10.8.0.1] [store=active]",
      "route [delete] [203.0.113.7] [mask] [255.255.255.255] [192.168.1.1]",
  };
  EXPECT_EQ(cmds, want);
}

TEST_F(Pumps, FaultInTheTeardownStillClosesDone) {
  tun_->throwOnClose_ = true;
  Start();
  ts_->closeNet();
  ASSERT_TRUE(ts_->done().WaitFor(5s));
  EXPECT_TRUE(HasLine(log_.lines(), "[vantelsvc] cleanup: close tun adapter failed: adapter close blew up"));
  ts_.reset();
  ExpectNoThreadLeft();
}

// A command runner that throws in one teardown step after another: every
// other command still runs, the adapter is closed, done is closed, and the
// failure is logged.
TEST_F(Pumps, EveryTeardownStepRunsWhenOneThrows) {
  const std::vector<std::string> all = {
      "netsh [interface] [ip] [set] [dns] [name=VANTEL VPN] [source=dhcp]",
      "netsh [interface] [ipv4] [delete] [route] [prefix=0.0.0.0/1] [interface=VANTEL VPN] [nexthop=10.8.0.1] [store=active]",
      "netsh [interface] [ipv4] [delete] [route] [prefix=128.0.0.0/1] [interface=VANTEL VPN] [nexthop=10.8.0.1] [store=active]",
      "route [delete] [203.0.113.7] [mask] [255.255.255.255] [192.168.1.1]",
      "route [delete] [192.168.1.53] [mask] [255.255.255.255] [192.168.1.1]",
  };
  for (size_t failing = 0; failing < all.size(); ++failing) {
    SCOPED_TRACE(all[failing]);
    SetUp();
    const size_t logStart = log_.lines().size();
    runner_->Respond([&](const base::testing::RunCall& c) -> base::RunOutput {
      if (c.Show() == all[failing]) throw std::runtime_error("runner blew up");
      return base::testing::FakeRunner::Ok();
    });
    Start();
    ts_->closeNet();
    ASSERT_TRUE(ts_->done().WaitFor(5s));
    std::vector<std::string> cmds;
    for (const auto& c : runner_->calls()) cmds.push_back(c.Show());
    EXPECT_EQ(cmds, all);
    EXPECT_TRUE(tun_->closed());
    const auto all_lines = log_.lines();
    const std::vector<std::string> lines(all_lines.begin() + logStart, all_lines.end());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find(": runner blew up") != std::string::npos;
    })) << ::testing::PrintToString(lines);
    ts_.reset();
    ExpectNoThreadLeft();
  }
}

// A packet too large for one sealed frame is dropped before sealing; the
// session and the packets around it go on.
TEST_F(Pumps, OversizePacketIsDroppedNotCut) {
  tun_->Inject(Packet(1, 100));
  tun_->Inject(Packet(2, 32753));
  tun_->Inject(Packet(3, 32752));
  tun_->Inject(Packet(4, 100));
  Start();
  for (int i : {1, 3, 4}) {
    auto f = PeerReadData();
    ASSERT_TRUE(f) << i << ": " << f.error().message();
    EXPECT_EQ(f->payload.size(), i == 3 ? 32752u : 100u) << "packet " << i;
    EXPECT_EQ(f->payload[2], i) << "packet " << i;
  }
  tun_->Inject(Packet(5, 40000));  // the device gives at most 32768 of it
  tun_->Inject(Packet(6, 100));
  auto f = PeerReadData();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->payload, Packet(6, 100));
  EXPECT_FALSE(ts_->done().IsClosed());
  EXPECT_EQ(ts_->oversizeDrops(), 2u);
  ts_->closeNet();
  ASSERT_TRUE(ts_->done().WaitFor(5s));
  const auto lines = log_.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("[vantelsvc] tun: dropped a packet"); }),
            1);
  EXPECT_TRUE(HasLine(lines, "[vantelsvc] tun: 2 packet(s) too large for one frame were dropped"));
}

// In full tunnel mode IPv6 is routed into the adapter only to keep it off
// the other interfaces; the session carries IPv4 only, so anything else is
// dropped (and counted) instead of sent to the server.
TEST_F(Pumps, PacketsOtherThanIPv4AreDroppedAndCounted) {
  Bytes v6 = Packet(2, 80);
  v6[0] = 0x60;
  Bytes junk = Packet(3, 40);
  junk[0] = 0x00;
  tun_->Inject(Packet(1, 100));
  tun_->Inject(v6);
  tun_->Inject(junk);
  tun_->Inject(Packet(4, 100));
  Start();
  for (int i : {1, 4}) {
    auto f = PeerReadData();
    ASSERT_TRUE(f) << i << ": " << f.error().message();
    EXPECT_EQ(f->payload, Packet(i, 100));
  }
  EXPECT_EQ(ts_->nonIPv4Drops(), 2u);
  ts_->closeNet();
  ASSERT_TRUE(ts_->done().WaitFor(5s));
  EXPECT_TRUE(HasLine(log_.lines(), "[vantelsvc] tun: 2 packet(s) other than IPv4 were dropped"));
}

// A server that sends faster than the adapter takes packets: the queue that
// stands in the socket sheds bulk packets, never small ones; bulk packets
// whose sender understands ECN are marked instead; what is delivered keeps
// its order.
TEST_F(Pumps, AStandingReceiveQueueShedsBulkPacketsOnly) {
  tun_->writeDelay_ = 50us;
  Start();
  constexpr int kCount = 6000;
  auto isSmall = [](int i) { return i % 10 == 0 || i == kCount - 1; };
  auto isECT = [&](int i) { return !isSmall(i) && i % 3 == 0; };
  auto packet = [&](int i) {
    Bytes p(isSmall(i) ? 100 : 1400, static_cast<uint8_t>(i));
    p[0] = 0x45;
    p[1] = isECT(i) ? 0x02 : 0x00;  // ECT(0) or not ECN-capable
    p[4] = static_cast<uint8_t>(i >> 8);
    p[5] = static_cast<uint8_t>(i);
    return p;
  };
  // Packet i as delivered: unchanged, or for an ECN-capable one marked CE
  // (the header checksum changes with it).
  auto deliveredAs = [&](const Bytes& got, int i, bool& marked) {
    const Bytes want = packet(i);
    if (got.size() != want.size()) return false;
    for (size_t k = 0; k < got.size(); ++k) {
      if (k != 1 && k != 10 && k != 11 && got[k] != want[k]) return false;
    }
    marked = got[1] == 0x03;
    return got == want || (isECT(i) && marked);
  };
  std::thread sender([&] {
    for (int i = 0; i < kCount; ++i) {
      if (!peer_->WriteFrame(*peerConn_, glint1::TypeData, glint1::TunStreamID, packet(i))) return;
    }
  });
  sender.join();
  // The last packet is small, so it always arrives, after everything else.
  bool marked = false;
  for (int spins = 0; spins < 200; ++spins) {
    const auto out = tun_->out();
    if (!out.empty() && deliveredAs(out.back(), kCount - 1, marked)) break;
    std::this_thread::sleep_for(50ms);
  }
  const auto out = tun_->out();
  ASSERT_FALSE(out.empty());
  ASSERT_TRUE(deliveredAs(out.back(), kCount - 1, marked)) << "the last packet never arrived";
  // Delivered in order; no small or ECN-capable packet is missing.
  size_t at = 0;
  int bulk = 0, marks = 0;
  for (int i = 0; i < kCount && at < out.size(); ++i) {
    if (deliveredAs(out[at], i, marked)) {
      ++at;
      bulk += !isSmall(i) && !isECT(i);
      marks += marked;
    } else {
      EXPECT_FALSE(isSmall(i)) << "small packet " << i << " was dropped";
      EXPECT_FALSE(isECT(i)) << "ECN-capable packet " << i << " was dropped";
    }
  }
  EXPECT_EQ(at, out.size()) << "packets out of order or altered";
  EXPECT_GT(marks, 0);
  const uint64_t drops = ts_->queueDrops();
  EXPECT_GT(drops, 0u);
  int plainBulk = 0;
  for (int i = 0; i < kCount; ++i) plainBulk += !isSmall(i) && !isECT(i);
  EXPECT_EQ(static_cast<uint64_t>(bulk) + drops, static_cast<uint64_t>(plainBulk));
  ts_->closeNet();
  ASSERT_TRUE(ts_->done().WaitFor(5s));
  EXPECT_TRUE(HasLine(log_.lines(), fmt::format("[vantelsvc] tun: {} packet(s) from the server were dropped to "
                                                "keep the receive queue short",
                                                drops)));
}

// A peer that keeps sending keepalives but never reads: the writes back up
// and the bounded write ends the session with a line that says why.
TEST_F(Pumps, PeerThatStopsReadingEndsTheSession) {
  timings_.writeDeadline = 300ms;
  timings_.readDeadline = 10s;
  Start();
  std::atomic<bool> stop{false};
  std::thread peerKeepalives([&] {
    while (!stop) {
      (void)glint1::WriteFrame(*peerConn_, glint1::TypeKeepalive, 0, {});
      std::this_thread::sleep_for(50ms);
    }
  });
  std::thread flood([&] {
    for (int i = 0; i < 2000 && !ts_->done().IsClosed(); ++i) tun_->Inject(Packet(i, 1400));
  });
  EXPECT_TRUE(ts_->done().WaitFor(8s));
  stop = true;
  flood.join();
  peerKeepalives.join();
  EXPECT_TRUE(HasLine(log_.lines(), "[vantelsvc] write timeout: the server stopped reading, disconnecting"))
      << ::testing::PrintToString(log_.lines());
  ts_.reset();
  ExpectNoThreadLeft();
}

TEST_F(Pumps, StuckTunReaderDoesNotHoldDone) {
  tun_->hangOnClose_ = true;
  Start();
  ASSERT_TRUE(tun_->WaitForReader(5s));
  const auto start = glint1::Clock::now();
  ts_->closeNet();
  ASSERT_TRUE(ts_->done().WaitFor(5s));
  EXPECT_GE(glint1::Clock::now() - start, 250ms);  // waited for the reader, about tunReaderWait
  EXPECT_TRUE(HasLine(log_.lines(), "[vantelsvc] cleanup: tun reader did not exit in 3s; continuing"));
  tun_->Release();  // let the reader go, so the test leaves nothing running
  ts_.reset();
  ExpectNoThreadLeft();
}

}  // namespace
}  // namespace service
