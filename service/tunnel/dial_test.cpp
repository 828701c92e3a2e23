// The dial sequence against the real reference server on loopback, with a
// recording runner in place of route, netsh and powershell, and an adapter
// that the test can make fail: the exact commands of each rollback.
#include "service/tunnel/dial.h"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <fstream>
#include <future>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "base/testing/fake_runner.h"
#include "base/testing/log_capture.h"
#include "service/net/undo_journal.h"
#include "tests/support/child.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using base::testing::FakeRunner;
using base::testing::RunCall;

// This canned table has a single default route, through 192.168.1.1. The dial takes its gateway
// from here, so the expected host route commands end in that address; changing it means changing
// them too.
const char* kRoutePrint =
    "IPv4 Route Table\n"
    "===========================================================================\n"
    "Active Routes:\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\n"
    "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25\n"
    "===========================================================================\n"
    "Persistent Routes:\n"
    "  None\n";

// A driverless adapter: reads block until Close and then fail, and writes are accepted and
// dropped. A session built on it can therefore stay up without any packet arriving.
class NullTun final : public TunDevice {
 public:
  explicit NullTun(std::string iface = "") : iface_(std::move(iface)) {}
  // With no index given the base class answers, and commands then carry interface=VANTEL VPN;
  // constructed with "23" they carry interface=23.
  std::string Interface() const override { return iface_.empty() ? TunDevice::Interface() : iface_; }
  base::Result<size_t> Read(std::span<uint8_t>) override {
    std::unique_lock lock(mu_);
    // The predicate covers a Close that came before the Read, which then returns at once, as well
    // as spurious wakeups.
    cv_.wait(lock, [&] { return closed_; });
    return base::Fail("file already closed");
  }
  // Reports the full length, so a writer never sees a short write or an error from this adapter.
  base::Result<size_t> Write(base::ByteView p) override { return p.size(); }
  base::Status Close() override {
    std::lock_guard lock(mu_);
    // Set under the mutex that the wait in Read holds while it checks the flag, so the wakeup
    // cannot fall between check and sleep. A second Close changes nothing and succeeds again.
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  const std::string iface_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// Fixture for dials whose system commands go to a recording runner. A test usually calls
// StartServer, which also fills pubkey_, then Run, and compares Commands() with the exact list it
// expects. The certificate directory is shared by the suite; everything else belongs to one test
// object.
class Dial : public ::testing::Test {
 protected:
  // Tests with several cases also call this directly to get an empty call record. It replaces
  // runner_ and net_ but leaves onCall_, failAdd_, throwAt_, tunCreated_ and server_ as they were,
  // so a case has to set those it depends on.
  void SetUp() override {
    // The certificates are made once, by the first test that runs, and reused through the static
    // pointer.
    if (dir_ == nullptr) {
      dir_ = new testsupport::TempDir();
      ASSERT_TRUE(testsupport::Run({"bash", testsupport::SourceDir() + "/tools/fixtures/make-certs.sh", dir_->path()}));
      // OpenSSL takes its default CA file from this variable, which lets the client verify the
      // certificate the test server presents. It is set for the whole process and stays in force
      // for later tests.
      setenv("SSL_CERT_FILE", (dir_->path() + "/ca.pem").c_str(), 1);
    }
    runner_ = std::make_shared<FakeRunner>();
    // The checks run in order and the first match answers. The route print and the three-argument
    // powershell calls return before throwAt_ is looked at, so a throwAt_ naming one of them would
    // have no effect; onCall_ still sees them.
    runner_->Respond([this](const RunCall& c) {
      if (onCall_) onCall_(c);
      if (c.program == "route" && !c.args.empty() && c.args[0] == "print") return FakeRunner::Ok(kRoutePrint);
      // The script text is not looked at. The address returned is the machine's current DNS
      // server, for which a full tunnel then adds a host route.
      if (c.program == "powershell" && c.args.size() == 3 && c.args[0] == "-NoProfile") {
        return FakeRunner::Ok("192.168.1.53\n");
      }
      if (!failAdd_.empty() && c.program == "netsh" && c.args.size() > 4 && c.args[4] == failAdd_ &&
          c.args[2] == "add") {
        return FakeRunner::Exit(1, "The parameter is incorrect.");
      }
      // Show() gives the program followed by each argument in brackets, so throwAt_ must be
      // written in that form. It is a prefix match and hits each call that begins that way, not
      // just the first.
      if (!throwAt_.empty() && c.Show().starts_with(throwAt_)) throw std::runtime_error("runner blew up");
      return FakeRunner::Ok();
    });
    net_ = std::make_unique<NetConfig>(runner_);
    // This belongs to the NetConfig object, so a test that builds its own has to set it again.
    net_->setProfileRetryDelay(1ms);
  }
  // Clearing the pointer lets SetUp make a new directory if the suite runs again in the same
  // process.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Starts a server on a port the system picks (port 0) and returns the address it reports, or an
  // empty string if it reports none. The first line of its output is JSON with both the address
  // and the public key. A server from an earlier call is replaced.
  std::string StartServer(std::vector<std::string> extra, const std::string& policy = "") {
    const std::string policyFile = dir_->path() + "/policy.txt";
    // The temporary stream is closed at the end of this statement, so the policy is on disk before
    // the server starts. It also truncates the policy of an earlier call; an empty policy leaves
    // an empty file.
    std::ofstream(policyFile) << policy;
    std::vector<std::string> argv = {testsupport::BinDir() + "/glint1-server", "--listen", "127.0.0.1:0", "--cert",
                                     dir_->path() + "/server.pem", "--key", dir_->path() + "/server.key",
                                     "--sign-key", dir_->path() + "/sign.key", "--policy-file", policyFile};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_ = std::make_unique<testsupport::Child>(argv, dir_->path() + "/server.log");
    auto line = server_->ReadLine(10s);
    // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. The
    // failure is recorded and the caller goes on with an empty endpoint.
    EXPECT_TRUE(line);
    if (!line) return "";
    pubkey_ = testsupport::JsonField(*line, "pubkey");
    return testsupport::JsonField(*line, "listen");
  }

  // Runs one dial to its end on the calling thread, with a fresh DialEnv around the fixture's
  // net_. An empty checkTun means the driver check is skipped.
  base::Result<DialedTunnel> Run(const std::string& endpoint, const std::string& key, bool adapterFails = false,
                                 std::stop_token stop = {}, const std::string& voucher = "token",
                                 std::function<base::Status()> checkTun = {}) {
    DialEnv env{*net_, [&, adapterFails](const std::string& ip, const std::string&)
                           -> base::Result<std::unique_ptr<TunDevice>> {
                  // Set even when the adapter is then made to fail: it records that the dial got
                  // this far. Tests that expect an earlier stop assert that it is still false.
                  tunCreated_ = true;
                  // Putting the address into the error lets a test see which one the dial passed
                  // on.
                  if (adapterFails) return base::Fail("invalid VPN IP: " + ip);
                  return std::unique_ptr<TunDevice>(new NullTun(tunIface_));
                }};
    env.checkTun = std::move(checkTun);
    return dial({voucher, endpoint, key}, env, stop);
  }

  // The recorded commands in order, in the form the expected lists use. Leaving out the profile
  // commands is what makes comparing whole lists possible; the powershell query for DNS servers
  // stays in.
  std::vector<std::string> Commands() {
    std::vector<std::string> out;
    for (const auto& c : runner_->calls()) {
      // The background profile task's commands come at their own pace.
      if (c.program == "powershell" && c.args.size() > 2 && c.args[2].find("NetConnectionProfile") != std::string::npos) {
        continue;
      }
      out.push_back(c.Show());
    }
    return out;
  }

  static testsupport::TempDir* dir_;
  std::shared_ptr<FakeRunner> runner_;
  std::unique_ptr<NetConfig> net_;
  std::unique_ptr<testsupport::Child> server_;
  // Filled by StartServer; passing an empty key to Run instead dials without a given server key.
  std::string pubkey_;
  bool tunCreated_ = false;
  std::string tunIface_;                              // how the adapter is named to commands ("": by name)
  std::string failAdd_;                               // the prefix= argument of a netsh add that fails
  std::string throwAt_;                               // a command (its shown start) whose run throws
  std::function<void(const RunCall&)> onCall_;        // runs first for every command
};
testsupport::TempDir* Dial::dir_ = nullptr;

TEST_F(Dial, ServerKeyIsCheckedBeforeAnyConnection) {
  // Port 1 on loopback refuses: getting that far means the key was accepted.
  const std::string key44 = "1E3w/EM0MnQKlwSpqEAx+e7QPkfyl0FkS6W73HmXCYU=";
  // A key must decode to 32 bytes: 44 base64 characters with one "=" give 33 - 1 = 32, with "=="
  // only 31. Surrounding blanks and a newline are tolerated, and an empty key is accepted as none
  // given.
  struct Case {
    std::string key;
    bool keyOk;
  } cases[] = {
      {"", true},
      {key44, true},
      {"  " + key44 + "  ", true},
      {key44 + "\n", true},
      {key44.substr(0, 43), false},                  // 43 characters
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", false},  // 31 bytes
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", false},  // 33 bytes
      {"not base64 at all!", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = Run("127.0.0.1:1", c.key);
    ASSERT_FALSE(r);
    // Every case fails, so the message is what tells them apart: a connect error shows that the
    // key passed, the fixed text shows that no connection was tried.
    if (c.keyOk) {
      EXPECT_TRUE(r.error().message().starts_with("dial 127.0.0.1:1: ")) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), "invalid server public key");
    }
  }
  EXPECT_TRUE(runner_->calls().empty());
}

// The endpoint appears in the error exactly as given, with no port filled in.
TEST_F(Dial, EndpointWithoutPort) {
  auto r = Run("vpn.example.com", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("dial vpn.example.com: ")) << r.error().message();
}

// Each case makes the server end the attempt in the handshake or at the voucher, both of which
// come before the first route command. The runner must therefore have recorded nothing, not even
// the route print.
TEST_F(Dial, FailuresBeforeTheMachineChangesTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    bool useKey;
    std::string want;  // prefix of the error
  } cases[] = {
      {{"--mode", "reject:8"}, true, "voucher rejected by server (type=8)"},
      {{"--mode", "reject:3"}, true, "voucher rejected by server (type=3)"},
      {{"--mode", "bad-signature"}, true, "GLINT/1 handshake: handshake: auth verification failed"},
      {{"--tls", "1.2-no-ems"}, true, "GLINT/1 handshake: handshake: TLS exporter failed"},
      {{"--mode", "oversize-policy"}, false, "GLINT/1 handshake: handshake: invalid SERVER_HELLO_G1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const std::string ep = StartServer(c.args);
    auto r = Run(ep, c.useKey ? pubkey_ : "");
    ASSERT_FALSE(r);
    // Compared as a whole, so extra text after the expected message fails the case too.
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(runner_->calls().empty());
  }
}

// By the time the adapter is created, the host routes to the VPN server and to the DNS server are
// already in. Both have to come out again, the later one first.
TEST_F(Dial, AdapterFailureRemovesTheHostRoutes) {
  const std::string ep = StartServer({});
  auto r = Run(ep, pubkey_, /*adapterFails=*/true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "create TUN: invalid VPN IP: 10.8.0.2");
  const std::vector<std::string> want = {
      "route [print] [0.0.0.0]",
      "route [add] [127.0.0.1] [mask] [255.255.255.255] [192.168.1.1]",
      "powershell [-NoProfile] [-Command] [Get-DnsClientServerAddress -AddressFamily IPv4 | ForEach-Object { "
      "$_.ServerAddresses } | Where-Object { $_ }]",
      "route [add] [192.168.1.53] [mask] [255.255.255.255] [192.168.1.1]",
      // rollback: DNS host routes, then server host routes
      "route [delete] [192.168.1.53] [mask] [255.255.255.255] [192.168.1.1]",
      "route [delete] [127.0.0.1] [mask] [255.255.255.255] [192.168.1.1]",
  };
  // The whole list is compared, so a command too many, such as a netsh call for an adapter that
  // never existed, fails the test as well.
  EXPECT_EQ(Commands(), want);
}

// The driver check runs before the route print, so its failure leaves nothing to roll back. The
// server is a working one, which leaves the check as the reason for the failure.
TEST_F(Dial, MissingDriverLibraryFailsBeforeAnyRoute) {
  const std::string ep = StartServer({});
  bool asked = false;
  auto r = Run(ep, pubkey_, /*adapterFails=*/false, {}, "token", [&]() -> base::Status {
    asked = true;
    return base::Fail("wintun create adapter: Error loading libwintun.so DLL: Unable to load library: gone");
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(asked);
  EXPECT_EQ(r.error().message(),
            "create TUN: wintun create adapter: Error loading libwintun.so DLL: Unable to load library: gone");
  EXPECT_TRUE(runner_->calls().empty()) << "no route or DNS command runs";
  EXPECT_FALSE(tunCreated_);
}

// Full tunnel fails as a whole when either half of the IPv4 space or the
// IPv6 block cannot go on the adapter; the machine's default route is
// never touched on the way in or out.
TEST_F(Dial, FullTunnelRouteFailuresRollBackWithoutTouchingTheDefaultRoute) {
  const std::string add = "netsh [interface] [ipv4] [add] [route] [prefix=";
  const std::string del = "netsh [interface] [ipv4] [delete] [route] [prefix=";
  const std::string tail = "] [interface=VANTEL VPN] [nexthop=10.8.0.1] [store=active]";
  const std::string delV6Default =
      "netsh [interface] [ipv6] [delete] [route] [prefix=::/0] [interface=VANTEL VPN] [store=active]";
  const std::vector<std::string> hostRoutesBack = {
      "route [delete] [192.168.1.53] [mask] [255.255.255.255] [192.168.1.1]",
      "route [delete] [127.0.0.1] [mask] [255.255.255.255] [192.168.1.1]"};
  struct Case {
    const char* name;
    std::string failing;
    std::string error;
    std::vector<std::string> after;  // the commands after the failing one
  } cases[] = {
      {"the second half", "prefix=128.0.0.0/1", "set default route via TUN: netsh add default via 10.8.0.1 on ",
       {del + "0.0.0.0/1" + tail}},
      {"the IPv6 block", "prefix=2000::/3", "block IPv6: netsh block IPv6 2000::/3 on ",
       {delV6Default, del + "0.0.0.0/1" + tail, del + "128.0.0.0/1" + tail}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives the case an empty call record; otherwise the commands of the previous case would be
    // searched and compared too.
    SetUp();
    failAdd_ = c.failing;
    const std::string ep = StartServer({});
    auto r = Run(ep, pubkey_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    auto cmds = Commands();
    // Runs over the whole sequence, setup and rollback alike, and looks for both ways of naming
    // the default route: the route program's address and mask, and the netsh prefix.
    for (const std::string& cmd : cmds) {
      EXPECT_FALSE(cmd.starts_with("route [delete] [0.0.0.0] [mask] [0.0.0.0]")) << cmd;
      EXPECT_FALSE(cmd.starts_with("route [add] [0.0.0.0] [mask] [0.0.0.0]")) << cmd;
      EXPECT_EQ(cmd.find("prefix=0.0.0.0/0"), std::string::npos) << cmd;
    }
    // Matching on "[add] [route]" keeps the search from stopping at a delete of the same prefix.
    auto failing = std::find_if(cmds.begin(), cmds.end(), [&](const std::string& s) {
      return s.find("[add] [route] [" + c.failing + "]") != std::string::npos;
    });
    ASSERT_NE(failing, cmds.end());
    std::vector<std::string> want = c.after;
    want.insert(want.end(), hostRoutesBack.begin(), hostRoutesBack.end());
    // Everything after the failing command is rollback, so this pins both its content and its
    // order.
    EXPECT_EQ(std::vector<std::string>(failing + 1, cmds.end()), want);
  }
}

// The undo journal's disk fills up: when the journal opens, the dial fails
// before any change; later, the step whose record cannot be written fails
// before its command runs, and what was changed so far is rolled back.
TEST_F(Dial, AJournalThatCannotBeWrittenFailsTheDialBeforeTheChange) {
  // Imitates a full disk with the process's file size limit: a write that would grow a file past
  // it fails with "File too large". The limit covers every file this process writes, so it should
  // be in force for as short a time as possible.
  struct FileSizeLimit {
    rlimit old{};
    sighandler_t prevSig = SIG_DFL;
    // Call it once before each Reset: a second call would save the already lowered limit as the
    // old one.
    void Set(rlim_t limit) {
      ::getrlimit(RLIMIT_FSIZE, &old);
      // The default action of SIGXFSZ ends the process; ignored, the write returns an error
      // instead.
      prevSig = ::signal(SIGXFSZ, SIG_IGN);
      rlimit r = old;
      // Only the soft limit is lowered. An unprivileged process could not raise a lowered hard
      // limit again, and Reset would fail.
      r.rlim_cur = limit;
      ::setrlimit(RLIMIT_FSIZE, &r);
    }
    void Reset() {
      // A zero hard limit marks "nothing to restore". Reset clears old at its end, so the
      // destructor's call after an explicit Reset does nothing. The limit is lifted before the
      // signal action returns, so no write can meet the limit with the default action in place.
      if (old.rlim_max == 0) return;
      ::setrlimit(RLIMIT_FSIZE, &old);
      ::signal(SIGXFSZ, prevSig);
      old = {};
    }
    // Restores the limit when a failed ASSERT leaves the loop body early.
    ~FileSizeLimit() { Reset(); }
  };
  struct Case {
    const char* name;
    bool fullAtOpen;
    std::string error;
    std::vector<std::string> commands;
  } cases[] = {
      {"full when the journal opens", true, "undo journal: ", {}},
      {"full once the server route is in", false, "add DNS host routes: undo journal: ",
       {"route [print] [0.0.0.0]", "route [add] [127.0.0.1] [mask] [255.255.255.255] [192.168.1.1]",
        "powershell [-NoProfile] [-Command] [Get-DnsClientServerAddress -AddressFamily IPv4 | ForEach-Object { "
        "$_.ServerAddresses } | Where-Object { $_ }]",
        "route [delete] [127.0.0.1] [mask] [255.255.255.255] [192.168.1.1]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    testsupport::TempDir state;
    auto journal = std::make_shared<UndoJournal>(state.path() + "/state");
    // SetUp has just built a new NetConfig, so the journal is attached again for each case.
    net_->setJournal(journal);
    const std::string ep = StartServer({});
    // The limit is set after the server has started, because a child process inherits the limits
    // of its parent.
    FileSizeLimit full;
    if (c.fullAtOpen) {
      full.Set(0);
    } else {
      onCall_ = [&](const RunCall& call) {
        if (call.program == "powershell") full.Set(std::filesystem::file_size(journal->path()));
      };
    }
    auto r = Run(ep, pubkey_);
    // Lifted before the checks, so that output they may write to a file is not cut off.
    full.Reset();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error + journal->path() + ": File too large"))
        << r.error().message();
    EXPECT_EQ(Commands(), c.commands);
    EXPECT_FALSE(tunCreated_);
    // No record may still count as live once the dial has undone its changes, even though the
    // journal could not grow when the failure came.
    EXPECT_EQ(journal->liveCount(), 0u);
  }
}

TEST_F(Dial, SplitModeWithoutRoutesAddsNoDNSHostRoutes) {
  base::testing::LogCapture log;
  const std::string ep = StartServer({"--session-id", "sess-42"}, "ROUTES_SET=1\nDNS_SET=1\nDNS=10.8.0.1\n");
  auto r = Run(ep, pubkey_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->serverSessionID, "sess-42");
  const std::vector<std::string> want = {
      "route [print] [0.0.0.0]",
      "route [add] [127.0.0.1] [mask] [255.255.255.255] [192.168.1.1]",
      "netsh [interface] [ip] [set] [dns] [name=VANTEL VPN] [source=static] [address=10.8.0.1]",
  };
  auto cmds = Commands();
  ASSERT_GE(cmds.size(), 3u);
  // Only the first three commands are compared here; the list is checked for its length first so
  // that the range is valid.
  EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + 3), want);
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[vantelsvc] voucher accepted, serverSessionID=sess-42"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[vantelsvc] policy: vpnIP=10.8.0.2 gateway=10.8.0.1 routesSet=true dnsSet=true"),
            lines.end());
  // Teardown runs commands through net_ and runner_, so the session has to be finished before the
  // fixture is destroyed.
  r->session->closeNet();
  ASSERT_TRUE(r->session->done().WaitFor(5s));
}

// A fault thrown after the machine has changed (here by the command runner)
// still undoes every change, in the rollback's order.
TEST_F(Dial, FaultAfterTheMachineChangedRollsBack) {
  // The commands both cases share up to the fault. In the first case the fourth one is itself the
  // command that throws.
  const std::string setup[] = {
      "route [print] [0.0.0.0]",
      "route [add] [127.0.0.1] [mask] [255.255.255.255] [192.168.1.1]",
      "powershell [-NoProfile] [-Command] [Get-DnsClientServerAddress -AddressFamily IPv4 | ForEach-Object { "
      "$_.ServerAddresses } | Where-Object { $_ }]",
      "route [add] [192.168.1.53] [mask] [255.255.255.255] [192.168.1.1]",
  };
  const std::string delLow =
      "netsh [interface] [ipv4] [delete] [route] [prefix=0.0.0.0/1] [interface=VANTEL VPN] [nexthop=10.8.0.1] [store=active]";
  const std::string delHigh =
      "netsh [interface] [ipv4] [delete] [route] [prefix=128.0.0.0/1] [interface=VANTEL VPN] [nexthop=10.8.0.1] [store=active]";
  const std::string delV6Default =
      "netsh [interface] [ipv6] [delete] [route] [prefix=::/0] [interface=VANTEL VPN] [store=active]";
  const std::string delV6Global =
      "netsh [interface] [ipv6] [delete] [route] [prefix=2000::/3] [interface=VANTEL VPN] [store=active]";
  // The command that throws gets no undo of its own: in the first case only the server route is
  // deleted, and in the second there is no return to source=dhcp. The tunnel routes come out in
  // the order they went in, then the DNS host route, then the server's.
  struct Case {
    const char* name;
    std::string throwAt;
    std::vector<std::string> undo;  // the commands after the failing one
  } cases[] = {
      {"DNS host route", "route [add] [192.168.1.53]",
       {"route [delete] [127.0.0.1] [mask] [255.255.255.255] [192.168.1.1]"}},
      {"adapter DNS", "netsh [interface] [ip] [set] [dns]",
       {delLow, delHigh, delV6Default, delV6Global,
        "route [delete] [192.168.1.53] [mask] [255.255.255.255] [192.168.1.1]",
        "route [delete] [127.0.0.1] [mask] [255.255.255.255] [192.168.1.1]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    throwAt_ = c.throwAt;
    const std::string ep = StartServer({}, "VPN_IP=10.8.0.2\nGATEWAY=10.8.0.1\nDNS_SET=1\nDNS=10.8.0.1\n");
    // The exception must leave dial as it is, not turned into an error result, and only after the
    // rollback has run.
    try {
      auto r = Run(ep, pubkey_);
      ADD_FAILURE() << "the fault did not reach the caller";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "runner blew up");
    }
    auto cmds = Commands();
    // The runner records a call before its response throws, so the failing command is in the list
    // and marks where the undo begins.
    auto failing = std::find_if(cmds.begin(), cmds.end(), [&](const std::string& s) { return s.starts_with(c.throwAt); });
    ASSERT_NE(failing, cmds.end());
    // The bound of four is cut to the list's length on both sides, so a short list is never read
    // past its end.
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + std::min<size_t>(4, cmds.size())),
              std::vector<std::string>(std::begin(setup), std::begin(setup) + std::min<size_t>(4, cmds.size())));
    EXPECT_EQ(std::vector<std::string>(failing + 1, cmds.end()), c.undo);
  }
}

// The connection's own peer address gets a host route, whatever a second
// lookup of the name answers (round-robin DNS).
TEST_F(Dial, ConnectedAddressIsPinnedEvenWhenTheLookupAnswersAnother) {
  net_ = std::make_unique<NetConfig>(
      runner_, [](const std::string&) -> base::Result<std::vector<std::string>> { return std::vector<std::string>{"192.0.2.7"}; });
  net_->setProfileRetryDelay(1ms);
  const std::string ep = StartServer({}, "VPN_IP=10.8.0.2\nGATEWAY=10.8.0.1\nROUTES_SET=1\n");
  auto r = Run("localhost" + ep.substr(ep.rfind(':')), pubkey_);
  ASSERT_TRUE(r) << r.error().message();
  auto cmds = Commands();
  ASSERT_GE(cmds.size(), 3u);
  // The connected address comes first, and the address from the lookup gets a route in addition to
  // it, not in its place.
  EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + 3),
            (std::vector<std::string>{"route [print] [0.0.0.0]",
                                      "route [add] [127.0.0.1] [mask] [255.255.255.255] [192.168.1.1]",
                                      "route [add] [192.0.2.7] [mask] [255.255.255.255] [192.168.1.1]"}));
  r->session->closeNet();
  ASSERT_TRUE(r->session->done().WaitFor(5s));
}

// A leftover adapter of the same name must never be the one changed: once
// the adapter has an index, every route, DNS and profile command of the
// connect and of its teardown names it by that index.
TEST_F(Dial, CommandsNameTheAdapterByItsIndex) {
  tunIface_ = "23";
  // The profile command runs on a background task and may be repeated. The atomic flag lets just
  // the first one set the promise, since a second set_value would throw.
  std::promise<std::string> profile;
  std::atomic<bool> profileSeen{false};
  onCall_ = [&](const RunCall& c) {
    if (c.program == "powershell" && c.args.size() > 2 && c.args[2].starts_with("Set-NetConnectionProfile") &&
        !profileSeen.exchange(true)) {
      profile.set_value(c.args[2]);
    }
  };
  const std::string ep = StartServer({}, "DNS_SET=1\nDNS=10.8.0.1\n");
  auto r = Run(ep, pubkey_);
  ASSERT_TRUE(r) << r.error().message();
  auto profileCommand = profile.get_future();
  // Waits before the session is closed, so the command seen belongs to the connect. A get_future
  // taken after set_value still delivers the value.
  ASSERT_EQ(profileCommand.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(profileCommand.get(),
            "Set-NetConnectionProfile -InterfaceIndex 23 -NetworkCategory Private -ErrorAction SilentlyContinue");
  r->session->closeNet();
  ASSERT_TRUE(r->session->done().WaitFor(5s));

  std::vector<std::string> adapterCommands;
  for (const std::string& cmd : Commands()) {
    // Checked on every remaining command; the profile command, which Commands() leaves out, was
    // compared in full above.
    EXPECT_EQ(cmd.find("VANTEL VPN"), std::string::npos) << cmd;
    if (cmd.starts_with("netsh")) adapterCommands.push_back(cmd);
  }
  const std::string v4 = "netsh [interface] [ipv4] ";
  const std::string v6 = "netsh [interface] [ipv6] ";
  // Teardown first returns DNS to dhcp and then deletes the four routes in the order they were
  // added. The deletes carry no metric.
  EXPECT_EQ(adapterCommands,
            (std::vector<std::string>{
                v4 + "[add] [route] [prefix=0.0.0.0/1] [interface=23] [nexthop=10.8.0.1] [metric=1] [store=active]",
                v4 + "[add] [route] [prefix=128.0.0.0/1] [interface=23] [nexthop=10.8.0.1] [metric=1] [store=active]",
                v6 + "[add] [route] [prefix=::/0] [interface=23] [metric=1] [store=active]",
                v6 + "[add] [route] [prefix=2000::/3] [interface=23] [metric=1] [store=active]",
                "netsh [interface] [ip] [set] [dns] [name=23] [source=static] [address=10.8.0.1]",
                "netsh [interface] [ip] [set] [dns] [name=23] [source=dhcp]",
                v4 + "[delete] [route] [prefix=0.0.0.0/1] [interface=23] [nexthop=10.8.0.1] [store=active]",
                v4 + "[delete] [route] [prefix=128.0.0.0/1] [interface=23] [nexthop=10.8.0.1] [store=active]",
                v6 + "[delete] [route] [prefix=::/0] [interface=23] [store=active]",
                v6 + "[delete] [route] [prefix=2000::/3] [interface=23] [store=active]",
            }));
}

TEST_F(Dial, VoucherTooLongForOneFrameFailsClearly) {
  const std::string ep = StartServer({"--voucher", "another"});
  // The identification line "windows/1.0.0\n" takes 14 bytes, so this voucher is MaxPayloadSize -
  // 14 bytes long and fills the frame exactly. The extra "v" in the first dial is the one byte too
  // many.
  const std::string fits(kMaxVoucherLen, 'v');
  auto r = Run(ep, pubkey_, false, {}, fits + "v");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("voucher too long: {} bytes, at most {} fit one frame", kMaxVoucherLen + 1,
                                             kMaxVoucherLen));
  EXPECT_TRUE(runner_->calls().empty());
  // The longest that fits reaches the server whole (which refuses it as
  // unknown, answering with an error frame rather than a broken stream).
  auto whole = Run(ep, pubkey_, false, {}, fits);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(), "voucher rejected by server (type=8)");
}

// A stop request while the dial waits on the server, and while it is
// changing the machine: it returns at once, and what it changed is undone.
TEST_F(Dial, StopRequestCancelsAndRollsBack) {
  {
    SCOPED_TRACE("waiting for the voucher acknowledgement");
    // In this mode no acknowledgement comes, so without the stop the dial would wait for
    // kVoucherAckTimeout, 30 seconds. The bound of 5 seconds below tells the two apart.
    const std::string ep = StartServer({"--mode", "silent"});
    std::stop_source stop;
    std::thread stopper([&] {
      // Gives the dial time to get through the handshake and into the wait.
      std::this_thread::sleep_for(300ms);
      stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = Run(ep, pubkey_, false, stop.get_token());
    // Joined before the first ASSERT: leaving the block with the thread still joinable would end
    // the process.
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "connect cancelled: the service is stopping");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(runner_->calls().empty());
  }
  {
    SCOPED_TRACE("while the DNS host routes are added");
    SetUp();
    const std::string ep = StartServer({});
    std::stop_source stop;
    onCall_ = [&](const RunCall& c) {
      if (c.program == "powershell") stop.request_stop();
    };
    auto r = Run(ep, pubkey_, false, stop.get_token());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "connect cancelled: the service is stopping");
    EXPECT_FALSE(tunCreated_);
    auto cmds = Commands();
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(cmds.end() - 2, cmds.end()),
              (std::vector<std::string>{"route [delete] [192.168.1.53] [mask] [255.255.255.255] [192.168.1.1]",
                                        "route [delete] [127.0.0.1] [mask] [255.255.255.255] [192.168.1.1]"}));
  }
}

// The server's session identifier is any bytes: in the log it stays one
// line, its control characters escaped.
TEST_F(Dial, SessionIdentifierIsEscapedInTheLog) {
  base::testing::LogCapture log;
  const std::string ep = StartServer({"--session-id", "s1\n2026/01/01 00:00:00 [vantelsvc] forged\x1b[0m\x7f\tx"},
                                     "ROUTES_SET=1\n");
  auto r = Run(ep, pubkey_);
  ASSERT_TRUE(r) << r.error().message();
  // The caller gets the identifier byte for byte; escaping applies to the log line alone.
  EXPECT_EQ(r->serverSessionID, "s1\n2026/01/01 00:00:00 [vantelsvc] forged\x1b[0m\x7f\tx");
  const auto lines = log.lines();
  // Newline, escape and DEL become \x0a, \x1b and \x7f, while the tab stays as it is.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[vantelsvc] voucher accepted, serverSessionID=s1\\x0a2026/01/01 00:00:00 [vantelsvc] "
                      "forged\\x1b[0m\\x7f\tx"),
            lines.end())
      << ::testing::PrintToString(lines);
  // Covers every captured line, not just the one with the identifier.
  for (const auto& l : lines) EXPECT_EQ(l.find('\n'), std::string::npos) << l;
  r->session->closeNet();
  ASSERT_TRUE(r->session->done().WaitFor(5s));
}

}  // namespace
}  // namespace service
