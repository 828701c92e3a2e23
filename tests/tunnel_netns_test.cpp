// The dial and the tunnel pumps between two network namespaces that the test
// creates: a client machine and a server machine joined only to each other by
// a veth pair. The reference server relays through a TUN device of its own;
// the client runs tunnel-probe with the winnet commands first on PATH.
// Needs root and /dev/net/tun; every namespace is deleted afterwards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "service/testing/pipe_client.h"
#include "tests/support/child.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;

std::string Cmd(const std::vector<std::string>& argv, bool* ok = nullptr) {
  auto out = base::SystemRunner().Collected(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  if (ok != nullptr) *ok = bool(out.status);
  return out.output;
}

bool Must(const std::vector<std::string>& argv) {
  bool ok = false;
  const std::string out = Cmd(argv, &ok);
  if (!ok) ADD_FAILURE() << fmt::format("{} failed: {}", fmt::join(argv, " "), out);
  return ok;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Snapshot {
  std::string routes, routes6, addrs, resolv;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
  friend void PrintTo(const Snapshot& s, std::ostream* os) {
    *os << "\n--- routes\n" << s.routes << "--- IPv6 routes\n" << s.routes6 << "--- addresses\n" << s.addrs
        << "--- resolv.conf\n" << s.resolv;
  }
};

// Datagrams sent as fast as one thread can from inside a namespace (the
// thread alone joins it) to a port nobody listens on, until stopped.
class UdpFlood {
 public:
  UdpFlood(const std::string& ns, const std::string& addr)
      : thread_([ns, addr](std::stop_token st) {
          const int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
          if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "cannot join " << ns;
            return;
          }
          ::close(nsfd);
          const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(9);
          ::inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
          const std::string payload(1200, 'x');
          while (!st.stop_requested()) {
            // Errors (no buffer space, no route for a moment) only slow it.
            (void)::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
          }
          ::close(fd);
        }) {}
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::jthread thread_;
};

class TunnelNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
    static std::atomic<int> seq{0};
    const int n = seq++;
    const std::string id = fmt::format("{}-{}", ::getpid() % 100000, n);
    client_ = "vtc-" + id;
    server_ = "vts-" + id;
    work_ = std::make_unique<testsupport::TempDir>();
    ASSERT_TRUE(Must({"ip", "netns", "add", client_}));
    ASSERT_TRUE(Must({"ip", "netns", "add", server_}));
    const std::string vc = fmt::format("vc{}x{}", ::getpid() % 100000, n), vs = fmt::format("vs{}x{}", ::getpid() % 100000, n);
    ASSERT_TRUE(Must({"ip", "link", "add", vc, "type", "veth", "peer", "name", vs}));
    ASSERT_TRUE(Must({"ip", "link", "set", vc, "netns", client_}));
    ASSERT_TRUE(Must({"ip", "link", "set", vs, "netns", server_}));
    for (const auto& [ns, dev, v4, v6] : {std::tuple{client_, vc, "192.168.77.2/24", "fd00:77::2/64"},
                                          std::tuple{server_, vs, "192.168.77.1/24", "fd00:77::1/64"}}) {
      ASSERT_TRUE(Must({"ip", "-n", ns, "link", "set", dev, "name", "lan0"}));
      // No link-local address: it would appear some time after the link
      // comes up and make the before/after comparison race.
      ASSERT_TRUE(Must({"ip", "-n", ns, "link", "set", "lan0", "addrgenmode", "none"}));
      ASSERT_TRUE(Must({"ip", "-n", ns, "addr", "add", v4, "dev", "lan0"}));
      ASSERT_TRUE(Must({"ip", "-n", ns, "addr", "add", v6, "dev", "lan0", "nodad"}));
      ASSERT_TRUE(Must({"ip", "-n", ns, "link", "set", "lan0", "up"}));
      ASSERT_TRUE(Must({"ip", "-n", ns, "link", "set", "lo", "up"}));
    }
    ASSERT_TRUE(Must({"ip", "-n", client_, "route", "add", "default", "via", "192.168.77.1"}));
    // IPv6 beyond the LAN: a global address on the server machine, reached
    // through the client's IPv6 default route.
    ASSERT_TRUE(Must({"ip", "-n", server_, "addr", "add", "2001:db8:99::1/128", "dev", "lo"}));
    ASSERT_TRUE(Must({"ip", "-n", client_, "-6", "route", "add", "default", "via", "fd00:77::1", "dev", "lan0"}));
    // Fixed IPv6 neighbours on the LAN: what these tests check is the
    // client's routing, and neighbour discovery between the two namespaces
    // was seen stuck in FAILED for half a minute on a loaded machine.
    const auto mac = [&](const std::string& ns) {
      std::string m = Cmd({"ip", "netns", "exec", ns, "cat", "/sys/class/net/lan0/address"});
      while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
      return m;
    };
    for (const auto& [ns, addr, peer] : {std::tuple{client_, "fd00:77::1", server_},
                                         std::tuple{server_, "fd00:77::2", client_}}) {
      ASSERT_TRUE(Must({"ip", "-n", ns, "-6", "neigh", "replace", addr, "lladdr", mac(peer), "dev", "lan0", "nud",
                        "permanent"}));
    }
    etc_ = "/etc/netns/" + client_;
    std::filesystem::create_directories(etc_);
    std::ofstream(etc_ + "/resolv.conf") << "nameserver 192.168.77.53\n";
    std::ofstream(etc_ + "/hosts") << "127.0.0.1 localhost\nfd00:77::1 v6only.test\n";
    ASSERT_TRUE(Must({"bash", testsupport::SourceDir() + "/tools/fixtures/make-certs.sh", work_->path(),
                      "IP:192.168.77.1", "DNS:v6only.test"}));
    AwaitCarrier();
    before_ = Take();
  }

  void TearDown() override {
    probe_.reset();
    servers_.clear();
    if (!client_.empty()) {
      Cmd({"ip", "netns", "del", client_});
      Cmd({"ip", "netns", "del", server_});
      std::error_code ec;
      std::filesystem::remove_all(etc_, ec);
    }
  }

  // Waits until every link of the client has its carrier: a veth's comes up
  // a moment after the link is set up, and until then its routes read
  // "linkdown", so a snapshot taken then differs from one taken later.
  void AwaitCarrier() {
    for (int i = 0; i < 250; ++i) {
      const std::string routes = Cmd({"ip", "-n", client_, "route", "show", "table", "all"}) +
                                 Cmd({"ip", "-n", client_, "-6", "route", "show", "table", "all"});
      if (routes.find("linkdown") == std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "a link of " << client_ << " has no carrier after 5 s";
  }

  // Addresses in brief form: the full form names each veth's peer namespace,
  // and looking that name up fails while a test beside this one deletes its
  // own namespaces ("Peer netns reference is invalid").
  Snapshot Take() {
    return {Cmd({"ip", "-n", client_, "-4", "route", "show", "table", "all"}),
            Cmd({"ip", "-n", client_, "-6", "route", "show", "table", "all"}), Cmd({"ip", "-n", client_, "-br", "addr"}),
            ReadFile(etc_ + "/resolv.conf")};
  }

  bool AdapterPresent() {
    bool ok = false;
    Cmd({"ip", "-n", client_, "link", "show", "dev", "vantelvpn"}, &ok);
    return ok;
  }

  // Starts a reference server in the server namespace; returns its endpoint.
  std::string StartServer(const std::string& policy, std::vector<std::string> extra,
                          const std::string& listen = "192.168.77.1:0") {
    const std::string policyFile = fmt::format("{}/policy{}.txt", work_->path(), servers_.size());
    std::ofstream(policyFile) << policy;
    std::vector<std::string> argv = {"ip", "netns", "exec", server_, testsupport::BinDir() + "/glint1-server",
                                     "--listen", listen, "--cert", work_->path() + "/server.pem",
                                     "--key", work_->path() + "/server.key", "--sign-key", work_->path() + "/sign.key",
                                     "--policy-file", policyFile, "--voucher", "demo-voucher"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    servers_.push_back(std::make_unique<Child>(argv, work_->path() + "/server.log"));
    auto line = servers_.back()->ReadLine(10s);
    EXPECT_TRUE(line) << "server did not start: " << ReadFile(work_->path() + "/server.log");
    if (!line) return "";
    pubkey_ = testsupport::JsonField(*line, "pubkey");
    return testsupport::JsonField(*line, "listen");
  }

  std::string StartRelay(const std::string& policy = "VPN_IP=10.8.0.2\nGATEWAY=10.8.0.1\n",
                         std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--mode", "relay", "--tun-name", "vtun0"});
    return StartServer(policy, extra);
  }

  void StartProbe(const std::string& endpoint, const std::string& voucher = "demo-voucher",
                  const std::string& ca = "") {
    const std::string path = testsupport::SourceDir() + "/tools/winnet:" + (getenv("PATH") ? getenv("PATH") : "");
    probeLog_ = fmt::format("{}/probe{}.log", work_->path(), ++probes_);
    probe_ = std::make_unique<Child>(
        std::vector<std::string>{"ip", "netns", "exec", client_, "env", "PATH=" + path,
                                 "SSL_CERT_FILE=" + (ca.empty() ? work_->path() + "/ca.pem" : ca),
                                 testsupport::BinDir() + "/tunnel-probe", "--endpoint", endpoint, "--pubkey", pubkey_,
                                 "--voucher", voucher},
        probeLog_, true);
  }

  std::string Ask(const std::string& command, std::chrono::milliseconds limit = 60s) {
    if (!probe_->WriteLine(command)) return "probe gone";
    auto answer = probe_->ReadLine(limit);
    return answer ? *answer : "no answer";
  }

  bool Ping(const std::string& addr) {
    bool ok = false;
    Cmd({"ip", "netns", "exec", client_, "ping", "-c", "1", "-W", "3", addr}, &ok);
    return ok;
  }

  std::string ProbeLog() { return ReadFile(probeLog_); }

  std::string client_, server_, etc_, pubkey_, probeLog_;
  int probes_ = 0;
  std::unique_ptr<testsupport::TempDir> work_;
  std::vector<std::unique_ptr<Child>> servers_;
  std::unique_ptr<Child> probe_;
  Snapshot before_;
};

// The whole service in the client namespace: commands over its pipe, state
// events back, a real tunnel in between.
class ServiceNetns : public TunnelNetns {
 protected:
  // pathFirst, when given, goes before the winnet commands on PATH.
  void StartService(const std::string& pathFirst = "") {
    const std::string path = (pathFirst.empty() ? "" : pathFirst + ":") + testsupport::SourceDir() + "/tools/winnet:" +
                             (getenv("PATH") ? getenv("PATH") : "");
    pipe_ = work_->path() + "/vantelsvc.sock";
    svcLog_ = work_->path() + "/log/vantelsvc.log";
    service_ = std::make_unique<Child>(
        std::vector<std::string>{"ip", "netns", "exec", client_, "env", "PATH=" + path,
                                 "SSL_CERT_FILE=" + work_->path() + "/ca.pem", "VANTEL_PIPE=" + pipe_,
                                 "VANTEL_LOG_DIR=" + work_->path() + "/log", "VANTEL_STATE_DIR=" + StateDir(),
                                 testsupport::BinDir() + "/vantelsvc", "run"},
        work_->path() + "/vantelsvc.stderr");
  }
  void TearDown() override {
    service_.reset();
    TunnelNetns::TearDown();
  }
  // The service itself (ip netns exec started it as a child): the one
  // "vantelsvc" among the processes of this test's client namespace.
  std::string ServicePid() {
    std::string pid;
    std::istringstream pids(Cmd({"ip", "netns", "pids", client_}));
    for (std::string p; pids >> p;) {
      if (ReadFile("/proc/" + p + "/comm") == "vantelsvc\n") pid = p;
    }
    return pid;
  }
  std::string StateDir() { return work_->path() + "/state"; }
  std::string JournalFile() { return StateDir() + "/undo.journal"; }
  // "vantelsvc repair" in the client namespace; its output, and its exit
  // status in *ok.
  std::string Repair(bool* ok) {
    return Cmd({"ip", "netns", "exec", client_, "env",
                "PATH=" + testsupport::SourceDir() + "/tools/winnet:" + (getenv("PATH") ? getenv("PATH") : ""),
                "VANTEL_STATE_DIR=" + StateDir(), testsupport::BinDir() + "/vantelsvc", "repair"},
               ok);
  }
  // Connects through the pipe and waits for "connected".
  void ConnectAndWait(const std::string& ep) {
    service::testing::PipeClient events(pipe_);
    ASSERT_TRUE(events.ok()) << ReadFile(work_->path() + "/vantelsvc.stderr");
    ASSERT_EQ(Line(events), R"({"event":"state","state":"disconnected"})");
    ASSERT_TRUE(SendConnect(ep));
    ASSERT_EQ(Line(events), R"({"event":"state","state":"connecting"})");
    ASSERT_TRUE(Line(events).starts_with(R"({"event":"state","state":"connected")")) << ReadFile(svcLog_);
  }
  // Writes a stand-in for program (route or netsh) that runs the winnet one
  // and then kills the service that ran it when its arguments contain
  // match: a crash right after that change. Returns the folder to put first
  // on PATH.
  std::string KillAfter(const std::string& program, const std::string& match) {
    const std::string dir = work_->path() + "/kill-after";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/" + program) << "#!/bin/bash\n"
                                       << testsupport::SourceDir() << "/tools/winnet/" << program << " \"$@\"\n"
                                       << "rc=$?\n"
                                       << "if [[ \" $* \" == *\" " << match << " \"* ]]; then kill -9 $PPID; fi\n"
                                       << "exit $rc\n";
    std::filesystem::permissions(dir + "/" + program, std::filesystem::perms::owner_all);
    return dir;
  }
  bool SendConnect(const std::string& ep) {
    service::testing::PipeClient cmd(pipe_);
    return cmd.Send(fmt::format(R"({{"type":"connect","voucherJwt":"demo-voucher","serverEndpoint":"{}","serverPubKey":"{}"}})"
                                "\n",
                                ep, pubkey_));
  }
  // Kills the service outright, and waits until its pipe refuses
  // connections: for a moment after a killed process is reaped, the kernel
  // can still queue connections on its listening socket, which then end
  // unanswered (a client would connect to the dead service instead of the
  // next one).
  void KillService() {
    service_->Kill();
    WaitUntilThePipeIsGone();
  }
  void WaitUntilThePipeIsGone() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, pipe_.c_str(), sizeof addr.sun_path - 1);
    for (int i = 0; i < 500; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (!taken) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the dead service's pipe still takes connections after 5 s";
  }
  // An iperf3 server on the relay's own tunnel address (which exists while a
  // session runs), once it listens; null if it does not (see iperf-s.log).
  std::unique_ptr<Child> StartIperfServer() {
    auto server = std::make_unique<Child>(
        std::vector<std::string>{"ip", "netns", "exec", server_, "iperf3", "-s", "-B", "10.8.0.1", "--forceflush"},
        work_->path() + "/iperf-s.log");
    for (int i = 0; i < 5; ++i) {
      auto l = server->ReadLine(2s);
      if (l && l->find("listening") != std::string::npos) return server;
    }
    return nullptr;
  }
  std::string Line(service::testing::PipeClient& c, std::chrono::milliseconds limit = 30s) {
    auto l = c.ReadLine(limit);
    return l ? *l : "(nothing)";
  }
  std::string pipe_, svcLog_;
  std::unique_ptr<Child> service_;
};

TEST_F(ServiceNetns, ConnectPingDisconnectThroughThePipe) {
  const std::string ep = StartRelay("VPN_IP=10.8.0.2\nGATEWAY=10.8.0.1\nDNS_SET=1\nDNS=10.8.0.1\n",
                                    {"--session-id", "relay-1"});
  StartService();
  service::testing::PipeClient events(pipe_);
  ASSERT_TRUE(events.ok()) << ReadFile(work_->path() + "/vantelsvc.stderr");
  EXPECT_EQ(Line(events), R"({"event":"state","state":"disconnected"})");
  {
    service::testing::PipeClient cmd(pipe_);
    ASSERT_TRUE(cmd.Send(fmt::format(R"({{"type":"connect","voucherJwt":"demo-voucher","serverEndpoint":"{}","serverPubKey":"{}"}})"
                                     "\n",
                                     ep, pubkey_)));
  }
  EXPECT_EQ(Line(events), R"({"event":"state","state":"connecting"})");
  EXPECT_EQ(Line(events), fmt::format(R"({{"event":"state","state":"connected","server":"{}","sessionId":"relay-1"}})", ep))
      << ReadFile(svcLog_);
  EXPECT_TRUE(Ping("10.8.0.1"));
  EXPECT_NE(ReadFile(etc_ + "/resolv.conf").find("nameserver 10.8.0.1"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(JournalFile()));
  {
    service::testing::PipeClient cmd(pipe_);
    ASSERT_TRUE(cmd.Send("{\"type\":\"disconnect\"}\n"));
  }
  EXPECT_EQ(Line(events), R"({"event":"state","state":"disconnected"})") << ReadFile(svcLog_);
  EXPECT_EQ(Take(), before_);
  EXPECT_FALSE(AdapterPresent());
  // A clean end leaves no journal (it was there while connected).
  EXPECT_FALSE(std::filesystem::exists(JournalFile()));
}

// The threads that carry packets run ahead of ordinary ones only while
// they are light: during a transfer, the reader that carries the bulk runs
// at the ordinary policy, so the user's programs keep their share of the
// machine, and the one that carries the acknowledgements back is raised. A
// quiet tunnel's threads wait as ordinary threads, so that a ping wakes
// them where the machine is awake. The rest of the service stays ordinary,
// and nothing raised is left once the session is over.
TEST_F(ServiceNetns, OnlyLightPacketCarryingThreadsRunAheadOfOrdinaryOnes) {
  if (::access("/usr/bin/iperf3", X_OK) != 0) GTEST_SKIP() << "needs iperf3 (scripts/bootstrap.sh installs it)";
  const std::string ep = StartRelay();
  StartService();
  ConnectAndWait(ep);
  const std::string pid = ServicePid();
  ASSERT_FALSE(pid.empty());
  struct ThreadState {
    int policy = -1;
    long long cpuTicks = 0;
  };
  // Each of the service's threads: its scheduling policy (0 ordinary, 1
  // first-in first-out real time) and the CPU it has used.
  const auto threads = [&] {
    std::map<std::string, ThreadState> out;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
      std::string stat = ReadFile(t.path().string() + "/stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      std::string f;
      ThreadState st;
      // Fields after the name start at the state (3rd): user and system
      // time are the 14th and 15th, the policy the 41st.
      for (int i = 3; i <= 41 && fields >> f; ++i) {
        if (i == 14 || i == 15) st.cpuTicks += std::stoll(f);
      }
      st.policy = std::stoi(f);
      out[t.path().filename().string()] = st;
    }
    return out;
  };
  const auto raisedCount = [](const std::map<std::string, ThreadState>& ts) {
    return std::count_if(ts.begin(), ts.end(), [](const auto& t) { return t.second.policy == SCHED_FIFO; });
  };
  // Pings a while apart: each reader wakes, judges the tunnel quiet, and
  // waits as an ordinary thread.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Ping("10.8.0.1"));
    std::this_thread::sleep_for(150ms);
  }
  const auto quiet = threads();
  EXPECT_EQ(raisedCount(quiet), 0) << "threads: " << quiet.size();

  auto iperfServer = StartIperfServer();
  ASSERT_TRUE(iperfServer) << ReadFile(work_->path() + "/iperf-s.log");
  std::vector<std::map<std::string, ThreadState>> samples;
  {
    Child load({"ip", "netns", "exec", client_, "iperf3", "-c", "10.8.0.1", "-t", "5"},
               work_->path() + "/iperf-c.log");
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      samples.push_back(threads());
    }
    load.Kill();
  }
  iperfServer->Kill();
  ASSERT_GE(samples.size(), 2u);
  // The thread that carried the upload is the one that used the most CPU.
  std::string heavy;
  long long most = -1;
  for (const auto& [tid, st] : samples.back()) {
    const long long used = st.cpuTicks - (quiet.contains(tid) ? quiet.at(tid).cpuTicks : 0);
    if (used > most) most = used, heavy = tid;
  }
  size_t heavyOrdinary = 0, lightRaised = 0;
  std::set<std::string> everRaised;
  for (const auto& s : samples) {
    if (s.contains(heavy) && s.at(heavy).policy == SCHED_OTHER) ++heavyOrdinary;
    if (raisedCount(s) >= 1) ++lightRaised;
    for (const auto& [tid, st] : s) {
      if (st.policy == SCHED_FIFO) everRaised.insert(tid);
    }
  }
  // A heavy thread that blocks for a whole window (its socket full) may be
  // light for a moment; it steps down again within a window.
  EXPECT_GT(heavyOrdinary * 2, samples.size()) << "the thread that carried the transfer ran raised most of the time";
  EXPECT_GE(lightRaised, 1u) << "the light direction of a busy tunnel was never raised";
  EXPECT_LE(everRaised.size(), 2u) << "threads other than the two readers were raised";

  // Quiet again: the next packets find the readers ordinary once more.
  std::map<std::string, ThreadState> calm;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(Ping("10.8.0.1"));
    calm = threads();
    if (raisedCount(calm) == 0) break;
  }
  EXPECT_EQ(raisedCount(calm), 0);

  {
    service::testing::PipeClient cmd(pipe_);
    ASSERT_TRUE(cmd.Send("{\"type\":\"disconnect\"}\n"));
  }
  std::map<std::string, ThreadState> after;
  for (int i = 0; i < 100; ++i) {
    after = threads();
    if (raisedCount(after) == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(raisedCount(after), 0);
}

TEST_F(ServiceNetns, SigtermWhileConnectedRestoresEverything) {
  const std::string ep = StartRelay();
  StartService();
  service::testing::PipeClient events(pipe_);
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(Line(events), R"({"event":"state","state":"disconnected"})");
  {
    service::testing::PipeClient cmd(pipe_);
    ASSERT_TRUE(cmd.Send(fmt::format(R"({{"type":"connect","voucherJwt":"demo-voucher","serverEndpoint":"{}"}})"
                                     "\n",
                                     ep)));
  }
  EXPECT_EQ(Line(events), R"({"event":"state","state":"connecting"})");
  ASSERT_TRUE(Line(events).starts_with(R"({"event":"state","state":"connected")")) << ReadFile(svcLog_);
  EXPECT_NE(Take(), before_);
  const std::string pid = ServicePid();
  ASSERT_FALSE(pid.empty());
  ASSERT_TRUE(Must({"kill", "-TERM", pid}));
  EXPECT_TRUE(events.WaitClosed(30s));
  EXPECT_EQ(Take(), before_) << ReadFile(svcLog_);
  EXPECT_FALSE(AdapterPresent());
  EXPECT_NE(ReadFile(svcLog_).find("[vantelsvc] received SIGTERM; disconnecting and exiting"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(JournalFile()));
}

// A stop signal while the dial is changing the machine: the attempt is
// cancelled and whatever it had changed comes back before the process ends.
TEST_F(ServiceNetns, SigtermWhileConnectingGivesBackWhatTheDialChanged) {
  const std::string ep = StartRelay();
  // A slow DNS query holds the dial right after it pinned the server's host
  // route, the first change it makes.
  const std::string slow = work_->path() + "/slow";
  std::filesystem::create_directories(slow);
  std::ofstream(slow + "/powershell") << "#!/bin/bash\nsleep 4\nexec " << testsupport::SourceDir()
                                      << "/tools/winnet/powershell \"$@\"\n";
  std::filesystem::permissions(slow + "/powershell", std::filesystem::perms::owner_all);
  StartService(slow);
  service::testing::PipeClient events(pipe_);
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(Line(events), R"({"event":"state","state":"disconnected"})");
  ASSERT_TRUE(SendConnect(ep));
  EXPECT_EQ(Line(events), R"({"event":"state","state":"connecting"})");
  bool pinned = false;
  for (int i = 0; i < 200 && !pinned; ++i) {
    pinned = Cmd({"ip", "-n", client_, "-4", "route"}).find("192.168.77.1 via 192.168.77.1") != std::string::npos;
    if (!pinned) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(pinned) << ReadFile(svcLog_);
  const std::string pid = ServicePid();
  ASSERT_FALSE(pid.empty());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Must({"kill", "-TERM", pid}));
  EXPECT_TRUE(events.WaitClosed(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  for (int i = 0; i < 100 && !ServicePid().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ServicePid().empty());
  const std::string log = ReadFile(svcLog_);
  EXPECT_EQ(Take(), before_) << log;
  EXPECT_FALSE(AdapterPresent());
  EXPECT_NE(log.find("connect failed: connect cancelled: the service is stopping"), std::string::npos) << log;
}

// Two uplinks with their own metrics: a full-tunnel session beats both with
// the two halves of the IPv4 space and never touches either.
TEST_F(TunnelNetns, TwoDefaultRoutesStayUntouchedUnderAFullTunnel) {
  const std::string up = fmt::format("u{}x", ::getpid() % 100000);
  ASSERT_TRUE(Must({"ip", "-n", client_, "link", "add", "up2", "type", "veth", "peer", "name", up}));
  ASSERT_TRUE(Must({"ip", "-n", client_, "link", "set", "up2", "addrgenmode", "none"}));
  ASSERT_TRUE(Must({"ip", "-n", client_, "link", "set", up, "addrgenmode", "none"}));
  ASSERT_TRUE(Must({"ip", "-n", client_, "addr", "add", "192.168.78.2/24", "dev", "up2"}));
  ASSERT_TRUE(Must({"ip", "-n", client_, "link", "set", "up2", "up"}));
  ASSERT_TRUE(Must({"ip", "-n", client_, "link", "set", up, "up"}));
  ASSERT_TRUE(Must({"ip", "-n", client_, "route", "del", "default"}));
  ASSERT_TRUE(Must({"ip", "-n", client_, "route", "add", "default", "via", "192.168.77.1", "dev", "lan0", "metric", "100"}));
  ASSERT_TRUE(Must({"ip", "-n", client_, "route", "add", "default", "via", "192.168.78.1", "dev", "up2", "metric", "600"}));
  AwaitCarrier();
  before_ = Take();
  const std::string ep = StartRelay();
  StartProbe(ep);
  const std::string answer = Ask("connect");
  ASSERT_TRUE(answer.starts_with("connected ")) << answer << "\n" << ProbeLog();
  const std::string during = Cmd({"ip", "-n", client_, "-4", "route"});
  EXPECT_NE(during.find("0.0.0.0/1 via 10.8.0.1 dev vantelvpn metric 1"), std::string::npos) << during;
  EXPECT_NE(during.find("128.0.0.0/1 via 10.8.0.1 dev vantelvpn metric 1"), std::string::npos) << during;
  EXPECT_EQ(Cmd({"ip", "-n", client_, "route", "show", "exact", "0.0.0.0/0"}),
            "default via 192.168.77.1 dev lan0 metric 100 \ndefault via 192.168.78.1 dev up2 metric 600 \n");
  EXPECT_TRUE(Ping("10.8.0.1")) << ProbeLog();
  EXPECT_EQ(Ask("disconnect"), "disconnected");
  EXPECT_EQ(Take(), before_) << ProbeLog();
  EXPECT_FALSE(AdapterPresent());
}

// A server that keeps sending keepalives but no longer reads: the client's
// writes back up, and the bounded write ends the session instead of
// leaving a dead tunnel "connected".
TEST_F(ServiceNetns, ServerThatStopsReadingEndsTheSession) {
  const std::string ep = StartRelay("VPN_IP=10.8.0.2\nGATEWAY=10.8.0.1\n", {"--stop-reading-after", "500"});
  StartService();
  service::testing::PipeClient events(pipe_);
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(Line(events), R"({"event":"state","state":"disconnected"})");
  ASSERT_TRUE(SendConnect(ep));
  EXPECT_EQ(Line(events), R"({"event":"state","state":"connecting"})");
  ASSERT_TRUE(Line(events).starts_with(R"({"event":"state","state":"connected")")) << ReadFile(svcLog_);
  std::this_thread::sleep_for(1s);
  // A flood of large packets through the tunnel (each one many fragments)
  // fills the socket buffers within a second or two.
  Child flood({"ip", "netns", "exec", client_, "ping", "-q", "-f", "-s", "60000", "-w", "60", "10.8.0.1"},
              work_->path() + "/flood.log");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Line(events, 60s), R"({"event":"state","state":"disconnected"})") << ReadFile(svcLog_);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LE(took, 50s);  // the 35-second write bound, the teardown, a busy machine
  flood.Kill();
  const std::string log = ReadFile(svcLog_);
  // The write's own deadline or the kernel's user timeout, whichever ends
  // it first, and the log says so.
  EXPECT_TRUE(log.find("[vantelsvc] write timeout: the server stopped reading, disconnecting") != std::string::npos ||
              log.find("Connection timed out") != std::string::npos)
      << log;
  EXPECT_EQ(Take(), before_) << log;
  EXPECT_FALSE(AdapterPresent());
}

// The server resets the TCP connection while the tunnel carries a flood of
// packets: the service's next writes meet a reset socket. It must end the
// session like any other loss of the link, not die of SIGPIPE with the
// default route deleted.
TEST_F(ServiceNetns, ConnectionResetUnderLoadEndsTheSessionAndRestoresEverything) {
  const std::string ep = StartRelay("VPN_IP=10.8.0.2\nGATEWAY=10.8.0.1\n", {"--reset-after", "3000"});
  StartService();
  service::testing::PipeClient events(pipe_);
  ASSERT_TRUE(events.ok()) << ReadFile(work_->path() + "/vantelsvc.stderr");
  EXPECT_EQ(Line(events), R"({"event":"state","state":"disconnected"})");
  {
    service::testing::PipeClient cmd(pipe_);
    ASSERT_TRUE(cmd.Send(fmt::format(R"({{"type":"connect","voucherJwt":"demo-voucher","serverEndpoint":"{}"}})"
                                     "\n",
                                     ep)));
  }
  EXPECT_EQ(Line(events), R"({"event":"state","state":"connecting"})");
  ASSERT_TRUE(Line(events).starts_with(R"({"event":"state","state":"connected")")) << ReadFile(svcLog_);
  ASSERT_TRUE(Ping("10.8.0.1"));
  // A ping flood waits for answers, which stop with the reset; the
  // datagrams keep the adapter's reader writing to the socket throughout.
  Child ping({"ip", "netns", "exec", client_, "ping", "-f", "-q", "-w", "20", "10.8.0.1"},
             work_->path() + "/ping.stderr");
  UdpFlood flood(client_, "10.8.0.1");
  EXPECT_EQ(Line(events), R"({"event":"state","state":"disconnected"})")
      << ReadFile(svcLog_) << ReadFile(work_->path() + "/vantelsvc.stderr");
  flood.Stop();
  ping.Kill();
  EXPECT_NE(ReadFile(work_->path() + "/server.log").find("reset the connection after 3000 packets as asked"), std::string::npos)
      << ReadFile(work_->path() + "/server.log");
  EXPECT_EQ(Take(), before_) << ReadFile(svcLog_);
  EXPECT_FALSE(AdapterPresent());
  // Still serving.
  service::testing::PipeClient later(pipe_);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(Line(later, 5s), R"({"event":"state","state":"disconnected"})");
}

// Runs fn on a thread of its own inside the namespace ns.
template <typename F>
std::jthread InNamespace(const std::string& ns, F fn) {
  return std::jthread([ns, fn] {
    const int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot join " << ns;
      if (nsfd >= 0) ::close(nsfd);
      return;
    }
    ::close(nsfd);
    fn();
  });
}

// The byte at offset i of a bulk stream: a pattern that a lost, repeated or
// reordered stretch does not reproduce.
uint8_t StreamByte(uint64_t i) {
  uint64_t x = (i / 8 + 1) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  return static_cast<uint8_t>(x >> (8 * (i % 8)));
}

// One TCP stream of `bytes` pattern bytes from namespace `from` to a
// listener at `to` in namespace `at`. Returns how many bytes arrived intact
// (the count stops at the first wrong byte).
uint64_t BulkTransfer(const std::string& from, const std::string& at, const std::string& to, uint64_t bytes) {
  std::atomic<int> port{0};
  std::atomic<uint64_t> intact{0};
  auto receiver = InNamespace(at, [&] {
    const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, to.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      port = -1;
      ::close(ls);
      return;
    }
    port = ntohs(a.sin_port);
    pollfd pf{ls, POLLIN, 0};
    const int s = ::poll(&pf, 1, 10'000) == 1 ? ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(ls);
    if (s < 0) return;
    const timeval tv{60, 0};  // a stalled tunnel fails the test instead of hanging it
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> buf(256 * 1024);
    uint64_t got = 0;
    bool good = true;
    for (;;) {
      const ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n && good; ++i) good = buf[i] == StreamByte(got + i);
      if (!good) break;
      got += n;
    }
    intact = got;
    ::close(s);
  });
  while (port == 0) std::this_thread::sleep_for(10ms);
  if (port < 0) return 0;
  auto sender = InNamespace(from, [&] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port.load()));
    ::inet_pton(AF_INET, to.c_str(), &a.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "connect to " << to << ": " << std::strerror(errno);
      ::close(s);
      return;
    }
    const timeval tv{60, 0};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> buf(256 * 1024);
    for (uint64_t sent = 0; sent < bytes;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - sent));
      for (size_t i = 0; i < n; ++i) buf[i] = StreamByte(sent + i);
      for (size_t off = 0; off < n;) {
        const ssize_t w = ::send(s, buf.data() + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) {
          ::close(s);
          return;
        }
        off += static_cast<size_t>(w);
      }
      sent += n;
    }
    ::shutdown(s, SHUT_WR);
    char c;
    (void)::recv(s, &c, 1, 0);  // the receiver's close
    ::close(s);
  });
  sender.join();
  receiver.join();
  return intact;
}

// Bulk traffic through the service's tunnel: iperf3 loads it both ways, and
// a pattern stream of a gigabyte in each direction arrives whole and
// unchanged; no data frame fails to open at either end and the session
// stays up throughout. VANTEL_TUNNEL_MB lowers the volume (sanitizer build).
// (iperf3's own counts are not exact: each end stops counting when the test
// ends, with bytes still in flight.)
TEST_F(ServiceNetns, CarriesAGigabyteEachWayIntact) {
  if (::access("/usr/bin/iperf3", X_OK) != 0) GTEST_SKIP() << "needs iperf3 (scripts/bootstrap.sh installs it)";
  const uint64_t mb = getenv("VANTEL_TUNNEL_MB") ? std::strtoull(getenv("VANTEL_TUNNEL_MB"), nullptr, 10) : 1024;
  const std::string ep = StartRelay();
  StartService();
  service::testing::PipeClient events(pipe_);
  ASSERT_TRUE(events.ok()) << ReadFile(work_->path() + "/vantelsvc.stderr");
  EXPECT_EQ(Line(events), R"({"event":"state","state":"disconnected"})");
  ASSERT_TRUE(SendConnect(ep));
  EXPECT_EQ(Line(events), R"({"event":"state","state":"connecting"})");
  ASSERT_TRUE(Line(events).starts_with(R"({"event":"state","state":"connected")")) << ReadFile(svcLog_);

  auto iperfServer = StartIperfServer();
  ASSERT_TRUE(iperfServer) << ReadFile(work_->path() + "/iperf-s.log");
  for (const bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "iperf3 server to client" : "iperf3 client to server");
    std::vector<std::string> argv = {"ip", "netns", "exec", client_, "iperf3", "-c", "10.8.0.1", "-n",
                                     fmt::format("{}M", mb / 4 + 1), "-J"};
    if (reverse) argv.push_back("-R");
    bool ok = false;
    const std::string out = Cmd(argv, &ok);
    ASSERT_TRUE(ok) << out << ReadFile(svcLog_);
    const auto j = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << out;
    EXPECT_GE(j["end"]["sum_sent"]["bytes"].get<uint64_t>(), (mb / 4 + 1) << 20);
    EXPECT_GT(j["end"]["sum_received"]["bytes"].get<uint64_t>(), 0u);
  }
  iperfServer->Kill();

  const uint64_t bytes = mb << 20;
  EXPECT_EQ(BulkTransfer(client_, server_, "10.8.0.1", bytes), bytes) << "client to server";
  EXPECT_EQ(BulkTransfer(server_, client_, "10.8.0.2", bytes), bytes) << "server to client";

  // Still the same session: no state change, and it still carries packets.
  EXPECT_FALSE(events.ReadLine(200ms).has_value());
  EXPECT_TRUE(Ping("10.8.0.1"));
  const std::string svcLog = ReadFile(svcLog_), srvLog = ReadFile(work_->path() + "/server.log");
  EXPECT_EQ(svcLog.find("read error"), std::string::npos) << svcLog;
  EXPECT_EQ(srvLog.find("decryption failed"), std::string::npos) << srvLog;
  EXPECT_EQ(srvLog.find(": read: "), std::string::npos) << srvLog;
}

TEST_F(TunnelNetns, FullTunnelCarriesPacketsAndDisconnectRestoresEverything) {
  const std::string ep = StartRelay();
  StartProbe(ep);
  const std::string answer = Ask("connect");
  ASSERT_TRUE(answer.starts_with("connected ")) << answer << "\n" << ProbeLog();

  const std::string routes = Cmd({"ip", "-n", client_, "-4", "route"});
  EXPECT_NE(routes.find("0.0.0.0/1 via 10.8.0.1 dev vantelvpn metric 1"), std::string::npos) << routes;
  EXPECT_NE(routes.find("128.0.0.0/1 via 10.8.0.1 dev vantelvpn metric 1"), std::string::npos) << routes;
  EXPECT_NE(routes.find("192.168.77.1 via 192.168.77.1 dev lan0"), std::string::npos) << routes;
  EXPECT_NE(routes.find("192.168.77.53 via 192.168.77.1 dev lan0"), std::string::npos) << routes;
  // The machine's own default route stays; everything else goes into the tunnel.
  EXPECT_NE(routes.find("default via 192.168.77.1 dev lan0"), std::string::npos) << routes;
  EXPECT_NE(Cmd({"ip", "-n", client_, "route", "get", "198.51.100.7"}).find("dev vantelvpn"), std::string::npos);
  EXPECT_NE(Cmd({"ip", "-n", client_, "route", "get", "203.0.113.9"}).find("dev vantelvpn"), std::string::npos);
  EXPECT_TRUE(Ping("10.8.0.1")) << ProbeLog();

  EXPECT_EQ(Ask("disconnect"), "disconnected");
  EXPECT_EQ(Take(), before_);
  EXPECT_FALSE(AdapterPresent());
  const std::string log = ProbeLog();
  EXPECT_NE(log.find("[vantelsvc] cleanup: tun reader exited"), std::string::npos) << log;
}

TEST_F(TunnelNetns, SplitModeAndAdapterDNS) {
  struct Case {
    const char* name;
    std::string policy;
    std::vector<std::string> viaAdapter;
    bool dns;
  } cases[] = {
      {"two routes and DNS",
       "VPN_IP=10.8.0.2\nGATEWAY=10.8.0.1\nROUTES_SET=1\nROUTE=10.99.0.0/16\nROUTE=10.98.0.0/16\nDNS_SET=1\nDNS=10.8.0.1\n",
       {"10.99.0.0/16 via 10.8.0.1 dev vantelvpn", "10.98.0.0/16 via 10.8.0.1 dev vantelvpn"}, true},
      {"no routes", "VPN_IP=10.8.0.2\nGATEWAY=10.8.0.1\nROUTES_SET=1\n", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ep = StartRelay(c.policy);
    StartProbe(ep);
    const std::string answer = Ask("connect");
    ASSERT_TRUE(answer.starts_with("connected ")) << answer << "\n" << ProbeLog();
    const std::string routes = Cmd({"ip", "-n", client_, "-4", "route"});
    EXPECT_NE(routes.find("default via 192.168.77.1 dev lan0"), std::string::npos) << routes;
    EXPECT_EQ(routes.find("192.168.77.53"), std::string::npos) << routes;  // no DNS host routes in split mode
    for (const auto& r : c.viaAdapter) EXPECT_NE(routes.find(r), std::string::npos) << routes;
    if (c.viaAdapter.empty()) {
      EXPECT_EQ(routes.find("via 10.8.0.1"), std::string::npos) << routes;
    }
    const std::string resolv = ReadFile(etc_ + "/resolv.conf");
    EXPECT_EQ(resolv.find("nameserver 10.8.0.1") != std::string::npos, c.dns) << resolv;
    EXPECT_TRUE(Ping("10.8.0.1"));
    EXPECT_EQ(Ask("disconnect"), "disconnected");
    EXPECT_EQ(Take(), before_);
    EXPECT_FALSE(AdapterPresent());
    probe_.reset();
    servers_.clear();
  }
}

TEST_F(TunnelNetns, LinkEndsFromTheServerSide) {
  struct Case {
    const char* name;
    std::vector<std::string> serverArgs;
    bool kill;
    std::string logged;     // a line the probe's log must hold
    std::string notLogged;  // a text it must not
  } cases[] = {
      {"close on stream 0", {"--close-after", "800:0:maintenance"}, false, "[vantelsvc] server closed: maintenance", ""},
      {"close on stream 5", {"--close-after", "800:5:elsewhere"}, false, "", "server closed"},
      {"server killed", {}, true, "", "server closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ep = StartRelay("VPN_IP=10.8.0.2\nGATEWAY=10.8.0.1\n", c.serverArgs);
    StartProbe(ep);
    const std::string answer = Ask("connect");
    ASSERT_TRUE(answer.starts_with("connected ")) << answer << "\n" << ProbeLog();
    if (c.kill) servers_.back()->Kill();
    EXPECT_EQ(Ask("wait", 30s), "done");
    EXPECT_EQ(Take(), before_);
    EXPECT_FALSE(AdapterPresent());
    const std::string log = ProbeLog();
    if (!c.logged.empty()) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    if (!c.notLogged.empty()) {
      EXPECT_EQ(log.find(c.notLogged), std::string::npos) << log;
    }
    probe_.reset();
    servers_.clear();
  }
}

TEST_F(TunnelNetns, SilentServerTimesOutAfter35Seconds) {
  const std::string ep = StartRelay("VPN_IP=10.8.0.2\nGATEWAY=10.8.0.1\n", {"--stall-after", "300"});
  StartProbe(ep);
  const std::string answer = Ask("connect");
  ASSERT_TRUE(answer.starts_with("connected ")) << answer << "\n" << ProbeLog();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask("wait", 60s), "done");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 33s);
  EXPECT_LE(took, 55s);  // the 35-second deadline plus the teardown, on a busy machine
  EXPECT_NE(ProbeLog().find("[vantelsvc] keepalive timeout, disconnecting"), std::string::npos) << ProbeLog();
  // The client kept sending keepalives (at 12 and 24 seconds) meanwhile.
  std::this_thread::sleep_for(200ms);
  const std::string serverLog = ReadFile(work_->path() + "/server.log");
  EXPECT_NE(serverLog.find("client closed after 0 packets and 2 keepalives"), std::string::npos) << serverLog;
  EXPECT_EQ(Take(), before_);
}

TEST_F(TunnelNetns, FailedDialsLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string policy;
    std::vector<std::string> serverArgs;
    std::string listen;
    std::string endpointHost;  // empty: the server's own endpoint
    bool otherCA;
    std::string wantPrefix;
  } cases[] = {
      {"voucher answered with TypeError", "", {"--mode", "reject:8"}, "", "", false, "voucher rejected by server (type=8)"},
      {"voucher answered with TypeClose", "", {"--mode", "reject:3"}, "", "", false, "voucher rejected by server (type=3)"},
      {"certificate from an unknown CA", "", {}, "", "", true, "TLS handshake: "},
      {"adapter creation fails", "VPN_IP=\n", {}, "", "", false, "create TUN: "},
      {"default route fails", "GATEWAY=not-an-address\n", {}, "", "", false, "set default route via TUN: "},
      {"IPv6-only host", "", {}, "[fd00:77::1]:0", "v6only.test", false,
       "add server host route: no IPv4 addresses for v6only.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ep = StartServer(c.policy, c.serverArgs, c.listen.empty() ? "192.168.77.1:0" : c.listen);
    if (!c.endpointHost.empty()) ep = c.endpointHost + ep.substr(ep.rfind(':'));
    std::string otherCA;
    if (c.otherCA) {
      ASSERT_TRUE(Must({"bash", testsupport::SourceDir() + "/tools/fixtures/make-certs.sh", work_->path() + "/other"}));
      otherCA = work_->path() + "/other/ca.pem";
    }
    StartProbe(ep, "demo-voucher", otherCA);
    const std::string answer = Ask("connect");
    EXPECT_TRUE(answer.starts_with("error " + c.wantPrefix)) << answer << "\n" << ProbeLog();
    EXPECT_EQ(Take(), before_);
    EXPECT_FALSE(AdapterPresent());
    probe_.reset();
    servers_.clear();
  }
}

TEST_F(TunnelNetns, HundredCyclesLeaveNothingBehind) {
  const int cycles = getenv("VANTEL_TUNNEL_CYCLES") ? std::atoi(getenv("VANTEL_TUNNEL_CYCLES")) : 100;
  const std::string ep = StartRelay();
  StartProbe(ep);
  ASSERT_TRUE(Ask("connect").starts_with("connected "));  // warm up: the first dial loads the adapter library
  ASSERT_EQ(Ask("disconnect"), "disconnected");
  // Background work of a session (the network-profile task) may outlive it
  // by a moment; compare the probe once only its main thread is left.
  auto settled = [&] {
    std::string stats;
    for (int i = 0; i < 100 && !(stats = Ask("stats")).starts_with("threads 1 "); ++i) std::this_thread::sleep_for(100ms);
    return stats;
  };
  const std::string statsBefore = settled();
  const std::string answer = Ask(fmt::format("cycle {}", cycles), 900s);
  ASSERT_EQ(answer, fmt::format("cycled {}", cycles)) << ProbeLog();
  const std::string statsAfter = settled();
  EXPECT_EQ(statsAfter, statsBefore);
  EXPECT_EQ(Take(), before_);
  EXPECT_FALSE(AdapterPresent());
}

// While a full tunnel is up nothing leaves through the LAN interface but
// the tunnel's own connection and the pinned DNS server: IPv6 to the world
// fails at once instead of going around the tunnel.
TEST_F(TunnelNetns, FullTunnelLeaksNoIPv6AndNothingElsePastTheTunnel) {
  const auto ping6 = [&](std::string* out = nullptr) {
    bool ok = false;
    std::string text = Cmd({"ip", "netns", "exec", client_, "ping", "-6", "-c", "1", "-W", "2", "2001:db8:99::1"}, &ok);
    if (out != nullptr) *out = text;
    return ok;
  };
  // Without a listener the server machine answers a reset: "refused" shows
  // the address is reachable, "unreachable" that the route is blocked.
  const auto tcp6 = [&] {
    return Cmd({"ip", "netns", "exec", client_, "timeout", "5", "bash", "-c",
                "exec 3<>/dev/tcp/2001:db8:99::1/4444 && echo connected"});
  };
  ASSERT_TRUE(ping6()) << "the IPv6 address must be reachable before the tunnel";
  ASSERT_NE(tcp6().find("refused"), std::string::npos) << tcp6();

  const std::string ep = StartRelay();
  const std::string port = ep.substr(ep.rfind(':') + 1);
  const std::string pcap = work_->path() + "/lan0.pcap";
  StartProbe(ep);
  const std::string answer = Ask("connect");
  ASSERT_TRUE(answer.starts_with("connected ")) << answer << "\n" << ProbeLog();
  {
    Child dump({"ip", "netns", "exec", client_, "tcpdump", "-i", "lan0", "-n", "-U", "--immediate-mode", "-w", pcap},
               work_->path() + "/tcpdump.log");
    bool listening = false;
    for (int i = 0; i < 100 && !listening; ++i) {
      listening = ReadFile(work_->path() + "/tcpdump.log").find("listening on") != std::string::npos;
      if (!listening) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(listening) << ReadFile(work_->path() + "/tcpdump.log");

    // Refused by the routing table at once (an unreachable route answers
    // "No route to host"), not sent and left to time out.
    const auto unreachable = [](const std::string& s) {
      return s.find("Network is unreachable") != std::string::npos || s.find("No route to host") != std::string::npos;
    };
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ping6(&out));
    EXPECT_TRUE(unreachable(out)) << out;
    out = tcp6();
    EXPECT_TRUE(unreachable(out)) << out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // IPv4 to anywhere goes into the tunnel, and the DNS server stays pinned.
    EXPECT_TRUE(Ping("10.8.0.1")) << ProbeLog();
    Cmd({"ip", "netns", "exec", client_, "ping", "-c", "1", "-W", "1", "198.51.100.7"});
    Cmd({"ip", "netns", "exec", client_, "ping", "-c", "1", "-W", "1", "192.168.77.53"});
    std::this_thread::sleep_for(300ms);
    dump.Signal(2);  // tcpdump writes out what it holds on SIGINT
    for (int i = 0; i < 40 && std::filesystem::file_size(pcap) == 0; ++i) std::this_thread::sleep_for(50ms);
  }
  const auto read = [&](const std::string& filter) {
    return Cmd({"tcpdump", "-r", pcap, "-n", filter});
  };
  // The tunnel's traffic was seen (the capture works) ...
  EXPECT_NE(read(fmt::format("tcp and host 192.168.77.1 and port {}", port)).find("192.168.77.1." + port),
            std::string::npos);
  // ... and nothing else but the pinned DNS host and the link's own
  // housekeeping, which never leaves it: ARP, and IPv6 neighbour discovery
  // and multicast listener reports (the kernel sends those on its own
  // timers, whenever a capture happens to run).
  const std::string onLink = "arp or (ip6 and dst net ff02::/16) or (icmp6 and ip6[40] >= 133 and ip6[40] <= 136)";
  const std::string other = read(fmt::format(
      "not ({}) and not (tcp and host 192.168.77.1 and port {}) and not host 192.168.77.53", onLink, port));
  EXPECT_EQ(other.find(" IP"), std::string::npos) << other;
  const std::string ip6 = read(fmt::format("ip6 and not ({})", onLink));
  EXPECT_EQ(ip6.find(" IP6 "), std::string::npos) << ip6;

  EXPECT_EQ(Ask("disconnect"), "disconnected");
  EXPECT_EQ(Take(), before_);
  // The neighbour entry of the LAN's router may have to be found anew,
  // which on a busy machine can take longer than one ping waits.
  bool back = false;
  std::string last;
  for (int i = 0; i < 10 && !back; ++i) back = ping6(&last);
  EXPECT_TRUE(back) << "IPv6 must work again after the tunnel: " << last
                    << Cmd({"ip", "-n", client_, "-6", "route"}) << Cmd({"ip", "-n", client_, "-6", "neigh"})
                    << Cmd({"ip", "-n", client_, "-6", "addr"}) << "server side:\n"
                    << Cmd({"ip", "-n", server_, "-6", "neigh"}) << Cmd({"ip", "-n", server_, "-6", "route"});
}

// The service is killed outright while connected: the teardown never runs.
// What it changed comes back from its journal, by "vantelsvc repair" or by
// the next start of the service, exactly as before the connect.
TEST_F(ServiceNetns, KilledWhileConnectedIsPutBackByRepairOrTheNextStart) {
  for (const bool byRepair : {true, false}) {
    SCOPED_TRACE(byRepair ? "vantelsvc repair" : "vantelsvc run");
    const std::string ep = StartRelay("VPN_IP=10.8.0.2\nGATEWAY=10.8.0.1\nDNS_SET=1\nDNS=10.8.0.1\n");
    StartService();
    ConnectAndWait(ep);
    if (HasFatalFailure()) return;
    EXPECT_NE(ReadFile(etc_ + "/resolv.conf").find("nameserver 10.8.0.1"), std::string::npos);
    KillService();
    const Snapshot broken = Take();
    EXPECT_NE(broken, before_);
    EXPECT_NE(broken.routes.find("default via 192.168.77.1 dev lan0"), std::string::npos)
        << "a crash leaves the default route alone";
    EXPECT_TRUE(std::filesystem::exists(JournalFile()));
    if (byRepair) {
      bool ok = false;
      const std::string out = Repair(&ok);
      EXPECT_TRUE(ok) << out;
      EXPECT_NE(out.find("Repaired: "), std::string::npos) << out;
      EXPECT_NE(out.find("[vantelsvc] repair: undid host route 192.168.77.1/32 via 192.168.77.1"), std::string::npos)
          << out;
      // Nothing left: a second run has nothing to do.
      EXPECT_NE(Repair(&ok).find("Nothing to repair."), std::string::npos);
      EXPECT_TRUE(ok);
    } else {
      StartService();
      service::testing::PipeClient events(pipe_);
      ASSERT_TRUE(events.ok()) << ReadFile(work_->path() + "/vantelsvc.stderr");
      EXPECT_EQ(Line(events), R"({"event":"state","state":"disconnected"})");
      const std::string log = ReadFile(svcLog_);
      EXPECT_NE(log.find("[vantelsvc] repair: undid DNS servers on \"VANTEL VPN\""), std::string::npos) << log;
      // The repair came before the pipe opened.
      EXPECT_LT(log.rfind("[vantelsvc] repair: done"), log.size()) << log;
      service_.reset();
    }
    EXPECT_EQ(Take(), before_);
    EXPECT_FALSE(std::filesystem::exists(JournalFile()));
    EXPECT_FALSE(AdapterPresent());
    servers_.clear();
  }
}

// Killed at each stage of the dial, right after a change: the repair puts
// back exactly what had been changed by then.
TEST_F(ServiceNetns, KilledAtEachStageOfTheDialIsRepaired) {
  struct Case {
    const char* stage;
    const char* program;
    const char* match;
  };
  const Case cases[] = {
      {"server host route pinned", "route", "add 192.168.77.1 mask 255.255.255.255"},
      {"DNS host route pinned", "route", "add 192.168.77.53 mask 255.255.255.255"},
      {"first half of the IPv4 space on the adapter", "netsh", "prefix=0.0.0.0/1"},
      {"second half of the IPv4 space on the adapter", "netsh", "prefix=128.0.0.0/1"},
      {"IPv6 default blocked", "netsh", "prefix=::/0"},
      {"IPv6 blocked", "netsh", "prefix=2000::/3"},
      {"adapter DNS set", "netsh", "source=static address=10.8.0.1"},
  };
  const std::string ep = StartRelay("VPN_IP=10.8.0.2\nGATEWAY=10.8.0.1\nDNS_SET=1\nDNS=10.8.0.1\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    std::filesystem::remove_all(work_->path() + "/kill-after");
    StartService(KillAfter(c.program, c.match));
    service::testing::PipeClient events(pipe_);
    ASSERT_TRUE(events.ok()) << ReadFile(work_->path() + "/vantelsvc.stderr");
    EXPECT_EQ(Line(events), R"({"event":"state","state":"disconnected"})");
    ASSERT_TRUE(SendConnect(ep));
    EXPECT_TRUE(events.WaitClosed(30s)) << ReadFile(svcLog_);
    service_.reset();  // reaps it
    WaitUntilThePipeIsGone();
    EXPECT_NE(Take(), before_) << "the kill came too late to leave anything";
    bool ok = false;
    const std::string out = Repair(&ok);
    EXPECT_TRUE(ok) << out;
    EXPECT_EQ(Take(), before_) << out << ReadFile(svcLog_);
    EXPECT_FALSE(std::filesystem::exists(JournalFile()));
    EXPECT_FALSE(AdapterPresent());
  }
}

// Journals the repair must not trust or cannot use: a refused one is left
// alone with a clear error, an empty or half-written one is cleared.
TEST_F(ServiceNetns, RepairOfOddJournals) {
  struct Case {
    const char* name;
    std::string content;
    bool foreignOwner;
    bool ok;
    const char* output;
  };
  const Case cases[] = {
      {"empty journal", "", false, true, "Nothing to repair."},
      {"only a torn last line", "{\"v\":1,\"id\":1,\"op\":\"lan_ro", false, true, "Nothing to repair."},
      {"journal owned by another user", "", true, false, "is owned by uid 65534, not by root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(StateDir());
    std::ofstream(JournalFile()) << c.content;
    if (c.foreignOwner) {
      ASSERT_EQ(::chown(JournalFile().c_str(), 65534, 65534), 0);
    }
    bool ok = false;
    const std::string out = Repair(&ok);
    EXPECT_EQ(ok, c.ok) << out;
    EXPECT_NE(out.find(c.output), std::string::npos) << out;
    EXPECT_EQ(std::filesystem::exists(JournalFile()), c.foreignOwner);
    EXPECT_EQ(Take(), before_);
    std::filesystem::remove(JournalFile());
  }
  // A service that finds a refused journal at start logs it and still serves.
  std::ofstream(JournalFile()) << "";
  ASSERT_EQ(::chown(JournalFile().c_str(), 65534, 65534), 0);
  StartService();
  service::testing::PipeClient events(pipe_);
  ASSERT_TRUE(events.ok()) << ReadFile(work_->path() + "/vantelsvc.stderr");
  EXPECT_EQ(Line(events), R"({"event":"state","state":"disconnected"})");
  EXPECT_NE(ReadFile(svcLog_).find("[vantelsvc] repair: journal refused:"), std::string::npos) << ReadFile(svcLog_);
  // ... and makes no change it could not write down.
  const std::string ep = StartRelay();
  ASSERT_TRUE(SendConnect(ep));
  EXPECT_EQ(Line(events), R"({"event":"state","state":"connecting"})");
  const std::string failed = Line(events);
  EXPECT_NE(failed.find("undo journal: "), std::string::npos) << failed;
  EXPECT_EQ(Take(), before_);
}

// The processes (pid and command) that have path open, for failure messages.
std::string HoldersOf(const std::string& path) {
  std::string out;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code ec2;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", ec2)) {
      std::error_code ec3;
      if (std::filesystem::read_symlink(fd.path(), ec3).string().find(path) == 0) {
        out += fmt::format("\nheld by {} {}", proc.path().filename().string(), ReadFile(proc.path() / "cmdline"));
      }
    }
  }
  return out;
}

// Connect, crash, repair, over and over: nothing piles up.
TEST_F(ServiceNetns, CrashLoopLeavesNothingBehind) {
  const int cycles = getenv("VANTEL_CRASH_CYCLES") ? std::atoi(getenv("VANTEL_CRASH_CYCLES")) : 50;
  const std::string ep = StartRelay("VPN_IP=10.8.0.2\nGATEWAY=10.8.0.1\nDNS_SET=1\nDNS=10.8.0.1\n");
  for (int i = 0; i < cycles; ++i) {
    SCOPED_TRACE(fmt::format("cycle {}", i + 1));
    StartService();
    ConnectAndWait(ep);
    if (HasFatalFailure()) return;
    KillService();
    bool ok = false;
    const std::string out = Repair(&ok);
    ASSERT_TRUE(ok) << out << HoldersOf(JournalFile());
    ASSERT_EQ(Take(), before_) << out;
    ASSERT_FALSE(std::filesystem::exists(JournalFile()));
  }
  service_.reset();
  EXPECT_FALSE(AdapterPresent());
  // No process of the service's left in its namespace.
  for (int i = 0; i < 50 && !Cmd({"ip", "netns", "pids", client_}).empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Cmd({"ip", "netns", "pids", client_}), "");
  // Nothing of the sessions is left in the state folder; the adapter's
  // identity is kept there for the life of the installation.
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(StateDir(), ec)) {
    if (e.path().filename() != "adapter.guid") left.push_back(e.path().filename().string());
  }
  EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, ", "));
}

// The service is killed while connected, and then the machine finds itself
// on another network (a new gateway, as after a move or a reboot), where
// the user adds a host route of their own to the server's address through
// the new gateway. A repair, or the next start, removes only what the dead
// session added: the new default route and the user's route stay.
TEST_F(ServiceNetns, KilledThenOnAnotherNetworkRemovesOnlyWhatTheSessionAdded) {
  for (const bool byRepair : {true, false}) {
    SCOPED_TRACE(byRepair ? "vantelsvc repair" : "vantelsvc run");
    const std::string ep = StartRelay("VPN_IP=10.8.0.2\nGATEWAY=10.8.0.1\nDNS_SET=1\nDNS=10.8.0.1\n");
    StartService();
    ConnectAndWait(ep);
    if (HasFatalFailure()) return;
    KillService();
    // The new network: another subnet and gateway on the same link.
    ASSERT_TRUE(Must({"ip", "-n", server_, "addr", "add", "192.168.79.1/24", "dev", "lan0"}));
    ASSERT_TRUE(Must({"ip", "-n", client_, "addr", "add", "192.168.79.2/24", "dev", "lan0"}));
    ASSERT_TRUE(Must({"ip", "-n", client_, "route", "replace", "default", "via", "192.168.79.1", "dev", "lan0"}));
    ASSERT_TRUE(Must({"ip", "-n", client_, "route", "add", "192.168.77.1/32", "via", "192.168.79.1", "dev", "lan0",
                      "metric", "5"}));
    // What must be left: all of that, without the dead session's host
    // routes, IPv6 block and name server.
    Snapshot want = Take();
    std::string routes;
    std::istringstream lines(want.routes);
    for (std::string l; std::getline(lines, l);) {
      if (!l.starts_with("192.168.77.1 via 192.168.77.1 ") && !l.starts_with("192.168.77.53 via 192.168.77.1 ")) {
        routes += l + "\n";
      }
    }
    want.routes = routes;
    want.routes6 = before_.routes6;
    want.resolv = before_.resolv;
    ASSERT_NE(want, Take()) << "the crash should have left something to repair";
    if (byRepair) {
      bool ok = false;
      const std::string out = Repair(&ok);
      EXPECT_TRUE(ok) << out;
    } else {
      StartService();
      service::testing::PipeClient events(pipe_);
      ASSERT_TRUE(events.ok()) << ReadFile(work_->path() + "/vantelsvc.stderr");
      EXPECT_EQ(Line(events), R"({"event":"state","state":"disconnected"})");
      service_.reset();
    }
    EXPECT_EQ(Take(), want) << ReadFile(svcLog_);
    EXPECT_EQ(Cmd({"ip", "-n", client_, "route", "show", "exact", "0.0.0.0/0"}), "default via 192.168.79.1 dev lan0 \n");
    EXPECT_FALSE(std::filesystem::exists(JournalFile()));
    // Back to the first network for the next round.
    ASSERT_TRUE(Must({"ip", "-n", client_, "route", "del", "192.168.77.1/32", "via", "192.168.79.1"}));
    ASSERT_TRUE(Must({"ip", "-n", client_, "route", "replace", "default", "via", "192.168.77.1", "dev", "lan0"}));
    ASSERT_TRUE(Must({"ip", "-n", client_, "addr", "del", "192.168.79.2/24", "dev", "lan0"}));
    ASSERT_TRUE(Must({"ip", "-n", server_, "addr", "del", "192.168.79.1/24", "dev", "lan0"}));
    ASSERT_EQ(Take(), before_);
    servers_.clear();
  }
}

// The state folder's disk is full: the connect fails with "undo journal: ..."
// before any change, and routes, IPv6 routes and resolv.conf are exactly as
// before.
TEST_F(ServiceNetns, AFullDiskFailsTheConnectBeforeAnyChange) {
  std::filesystem::create_directories(StateDir());
  ASSERT_TRUE(Must({"mount", "-t", "tmpfs", "-o", "size=16k,mode=0700", "tmpfs", StateDir()}));
  struct Unmount {
    std::string dir;
    ~Unmount() { Cmd({"umount", "-l", dir}); }
  } unmount{StateDir()};
  Cmd({"dd", "if=/dev/zero", "of=" + StateDir() + "/filler", "bs=4k"});  // until the disk is full
  const std::string ep = StartRelay("VPN_IP=10.8.0.2\nGATEWAY=10.8.0.1\nDNS_SET=1\nDNS=10.8.0.1\n");
  StartService();
  service::testing::PipeClient events(pipe_);
  ASSERT_TRUE(events.ok()) << ReadFile(work_->path() + "/vantelsvc.stderr");
  EXPECT_EQ(Line(events), R"({"event":"state","state":"disconnected"})");
  ASSERT_TRUE(SendConnect(ep));
  EXPECT_EQ(Line(events), R"({"event":"state","state":"connecting"})");
  const std::string failed = Line(events);
  EXPECT_NE(failed.find("undo journal: " + JournalFile() + ": No space left on device"), std::string::npos)
      << failed << ReadFile(svcLog_);
  EXPECT_EQ(Take(), before_);
  EXPECT_FALSE(AdapterPresent());
  EXPECT_FALSE(std::filesystem::exists(JournalFile()));
}

// Journals planted as a crash would leave them. Routes recorded in an
// earlier boot are gone already and left alone (the address may be the
// user's own route by now); a default route an older version deleted comes
// back only to a machine that has none, with a metric route add takes.
TEST_F(ServiceNetns, RepairActsOnlyOnWhatIsStillOurs) {
  const std::string thisBoot = [] {
    std::string id = ReadFile("/proc/sys/kernel/random/boot_id");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }();
  const std::string ifIndex = [&] {
    const std::string link = Cmd({"ip", "-n", client_, "-o", "link", "show", "dev", "lan0"});
    return link.substr(0, link.find(':'));
  }();
  const auto session = [](const std::string& boot) {
    return R"({"v":1,"id":1,"op":"session","boot":")" + boot + "\"}\n";
  };
  const std::string hostRoute = R"({"v":1,"id":2,"op":"lan_route","prefix":"192.168.77.9/32","nexthop":"192.168.77.1"})"
                                "\n";
  const auto deletedDefault = [&](const std::string& gw) {
    return R"({"v":1,"id":3,"op":"default_routes","gateway":")" + gw + R"(","routes":[{"gateway":")" + gw +
           R"(","if":")" + ifIndex + R"(","metric":"0"}]})" "\n";
  };
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> setup;  // ip commands in the client namespace
    std::string journal;
    std::string hostRoutes;  // "ip route show 192.168.77.9" afterwards
    std::string defaults;    // "ip route show exact 0.0.0.0/0" afterwards
  } cases[] = {
      {"a host route of an earlier boot is the user's now",
       {{"route", "add", "192.168.77.9/32", "via", "192.168.77.1"}},
       session("0d9e8f7a-0000-4c1e-9f57-1e2d3c4b5a69") + hostRoute,
       "192.168.77.9 via 192.168.77.1 dev lan0 \n",
       "default via 192.168.77.1 dev lan0 \n"},
      {"the same host route of this boot is ours",
       {{"route", "add", "192.168.77.9/32", "via", "192.168.77.1"}},
       session(thisBoot) + hostRoute,
       "",
       "default via 192.168.77.1 dev lan0 \n"},
      {"an older version's deleted default, and none now",
       {{"route", "del", "default"}},
       deletedDefault("192.168.77.1"),
       "",
       "default via 192.168.77.1 dev lan0 metric 1 \n"},
      {"an older version's deleted default, on another network now",
       {},
       deletedDefault("192.168.78.1"),
       "",
       "default via 192.168.77.1 dev lan0 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::vector<std::string> args : c.setup) {
      args.insert(args.begin(), {"ip", "-n", client_});
      ASSERT_TRUE(Must(args));
    }
    std::filesystem::create_directories(StateDir());
    std::ofstream(JournalFile()) << c.journal;
    bool ok = false;
    const std::string out = Repair(&ok);
    EXPECT_TRUE(ok) << out;
    EXPECT_EQ(Cmd({"ip", "-n", client_, "route", "show", "192.168.77.9"}), c.hostRoutes) << out;
    EXPECT_EQ(Cmd({"ip", "-n", client_, "route", "show", "exact", "0.0.0.0/0"}), c.defaults) << out;
    EXPECT_FALSE(std::filesystem::exists(JournalFile()));
    // As it was, for the next case.
    Cmd({"ip", "-n", client_, "route", "del", "192.168.77.9/32"});
    ASSERT_TRUE(Must({"ip", "-n", client_, "route", "replace", "default", "via", "192.168.77.1", "dev", "lan0"}));
    Cmd({"ip", "-n", client_, "route", "del", "default", "via", "192.168.77.1", "dev", "lan0", "metric", "1"});
    ASSERT_EQ(Take(), before_);
  }
}

}  // namespace
