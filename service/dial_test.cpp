// The dial sequence against the real reference server on loopback, with a
// recording runner in place of route, netsh and powershell, and an adapter
// that the test can make fail: the exact commands of each rollback.
#include "service/dial.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/fake_runner.h"
#include "base/testing/log_capture.h"
#include "tests/support/child.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using base::testing::FakeRunner;
using base::testing::RunCall;

const char* kRoutePrint =
    "IPv4 Route Table\n"
    "===========================================================================\n"
    "Active Routes:\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\n"
    "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25\n"
    "===========================================================================\n"
    "Persistent Routes:\n"
    "  None\n";

// An adapter without traffic: Read blocks until Close and then fails, and Write reports the whole
// packet as taken. A session on top of it stays idle until it is closed.
class NullTun final : public TunDevice {
 public:
  base::Result<size_t> Read(std::span<uint8_t>) override {
    std::unique_lock lock(mu_);
    // The predicate also covers a Close that came before this Read, whose notification would
    // otherwise be missed.
    cv_.wait(lock, [&] { return closed_; });
    return base::Fail("file already closed");
  }
  base::Result<size_t> Write(base::ByteView p) override { return p.size(); }
  base::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class Dial : public ::testing::Test {
 protected:
  void SetUp() override {
    // dir_ is static, so the certificates are made once for the suite, while the runner and
    // NetConfig below are new for each test.
    if (dir_ == nullptr) {
      dir_ = new testsupport::TempDir();
      ASSERT_TRUE(testsupport::Run({"bash", testsupport::SourceDir() + "/tools/fixtures/make-certs.sh", dir_->path()}));
      // OpenSSL reads the root certificates from the file this variable names, here the CA made by
      // the script.
      setenv("SSL_CERT_FILE", (dir_->path() + "/ca.pem").c_str(), 1);
    }
    runner_ = std::make_shared<FakeRunner>();
    // Answers depend on the command, and anything not matched succeeds with no output.
    // failDefaultRoute_ is read at the time of the call, so a test can set it after SetUp has run.
    runner_->Respond([this](const RunCall& c) {
      if (c.program == "route" && !c.args.empty() && c.args[0] == "print") return FakeRunner::Ok(kRoutePrint);
      if (c.program == "powershell" && c.args.size() == 3 && c.args[0] == "-NoProfile") {
        return FakeRunner::Ok("192.168.1.53\n");
      }
      // Only adding the default route fails; the netsh command that sets DNS has "set" as its
      // third argument and still succeeds.
      if (failDefaultRoute_ && c.program == "netsh" && c.args.size() > 4 && c.args[4] == "prefix=0.0.0.0/0" &&
          c.args[2] == "add") {
        return FakeRunner::Exit(1, "The parameter is incorrect.");
      }
      return FakeRunner::Ok();
    });
    net_ = std::make_unique<NetConfig>(runner_);
    // Shortens the wait between tries of the background profile task, which would otherwise drag
    // on behind a test.
    net_->setProfileRetryDelay(1ms);
  }
  static void TearDownTestSuite() {
    delete dir_;
    // Back to null, so that SetUp makes a new folder if the suite is run again in the same
    // process.
    dir_ = nullptr;
  }

  std::string StartServer(std::vector<std::string> extra, const std::string& policy = "") {
    const std::string policyFile = dir_->path() + "/policy.txt";
    // The temporary stream is closed at the end of this statement, so the policy is on disk before
    // the server starts.
    std::ofstream(policyFile) << policy;
    // Port 0 lets the system pick a free port; the address actually taken is read from the
    // server's first line.
    std::vector<std::string> argv = {testsupport::BinDir() + "/glint1-server", "--listen", "127.0.0.1:0", "--cert",
                                     dir_->path() + "/server.pem", "--key", dir_->path() + "/server.key",
                                     "--sign-key", dir_->path() + "/sign.key", "--policy-file", policyFile};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Assigning here drops the server of an earlier round, so a test may call StartServer in a
    // loop.
    server_ = std::make_unique<testsupport::Child>(argv, dir_->path() + "/server.log");
    auto line = server_->ReadLine(10s);
    // ASSERT_TRUE needs a function returning void, so a missing line is recorded here and an empty
    // endpoint is returned.
    EXPECT_TRUE(line);
    if (!line) return "";
    pubkey_ = testsupport::JsonField(*line, "pubkey");
    return testsupport::JsonField(*line, "listen");
  }

  base::Result<DialedTunnel> Run(const std::string& endpoint, const std::string& key, bool adapterFails = false,
                                 std::function<base::Status()> checkTun = {}) {
    DialEnv env{*net_, [&, adapterFails](const std::string& ip, const std::string&)
                           -> base::Result<std::unique_ptr<TunDevice>> {
                  // Set before the possible failure, so it tells whether dial reached the adapter
                  // step, not whether an adapter came up.
                  tunCreated_ = true;
                  // The address comes from the policy, so the error text a test expects also shows
                  // that the policy was read.
                  if (adapterFails) return base::Fail("invalid VPN IP: " + ip);
                  return std::unique_ptr<TunDevice>(new NullTun());
                }};
    env.checkTun = std::move(checkTun);
    // The values fill ConnectParams in order: voucher, endpoint, server key.
    return dial({"token", endpoint, key}, env);
  }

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
  std::string pubkey_;
  bool failDefaultRoute_ = false, tunCreated_ = false;
};
testsupport::TempDir* Dial::dir_ = nullptr;

TEST_F(Dial, ServerKeyIsCheckedBeforeAnyConnection) {
  // Port 1 on loopback refuses: getting that far means the key was accepted.
  const std::string key44 = "1E3w/EM0MnQKlwSpqEAx+e7QPkfyl0FkS6W73HmXCYU=";
  // keyOk tells which of two errors to expect, as no row can succeed. The first good key is 43
  // characters and one "=", 32 bytes; cut to 43 characters it lacks its padding and is refused.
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
    if (c.keyOk) {
      EXPECT_TRUE(r.error().message().starts_with("dial 127.0.0.1:1: ")) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), "invalid server public key");
    }
  }
  // Checked once after the loop: no round, with a good key or a bad one, ran a command.
  EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(Dial, EndpointWithoutPort) {
  // The empty key skips the key check, so the error comes from the TCP step, wrapped with the
  // endpoint as it was given.
  auto r = Run("vpn.example.com", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("dial vpn.example.com: ")) << r.error().message();
}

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
  // Each round starts its own server in the given mode; the runner is shared, so its empty call
  // list covers the rounds before as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const std::string ep = StartServer(c.args);
    auto r = Run(ep, c.useKey ? pubkey_ : "");
    ASSERT_FALSE(r);
    // The whole message has to match, not just its beginning.
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(runner_->calls().empty());
  }
}

TEST_F(Dial, AdapterFailureRemovesTheHostRoutes) {
  const std::string ep = StartServer({});
  auto r = Run(ep, pubkey_, /*adapterFails=*/true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "create TUN: invalid VPN IP: 10.8.0.2");
  // The policy file is empty, so this is full-tunnel mode: the DNS server is looked up and gets a
  // host route of its own. The list covers the whole run, so an extra command would fail the test
  // too.
  const std::vector<std::string> want = {
      "route [print] [0.0.0.0]",
      "route [add] [127.0.0.1] [mask] [255.255.255.255] [192.168.1.1]",
      "powershell [-NoProfile] [-Command] [Get-DnsClientServerAddress -AddressFamily IPv4 | ForEach-Object { "
      "$_.ServerAddresses } | Where-Object { $_ }]",
      "route [add] [192.168.1.53] [mask] [255.255.255.255] [192.168.1.1]",
      // rollback: DNS host routes, then server host routes
      "route [delete] [192.168.1.53] [mask] [255.255.255.255]",
      "route [delete] [127.0.0.1] [mask] [255.255.255.255]",
  };
  EXPECT_EQ(Commands(), want);
}

TEST_F(Dial, MissingDriverLibraryFailsBeforeAnyRoute) {
  const std::string ep = StartServer({});
  bool asked = false;
  // The check runs only after the policy has been read, so a working server is needed to reach it.
  auto r = Run(ep, pubkey_, /*adapterFails=*/false, [&]() -> base::Status {
    asked = true;
    return base::Fail("wintun create adapter: Error loading libwintun.so DLL: Unable to load library: gone");
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(asked);
  EXPECT_EQ(r.error().message(),
            "create TUN: wintun create adapter: Error loading libwintun.so DLL: Unable to load library: gone");
  EXPECT_TRUE(runner_->calls().empty()) << "no route or DNS command runs";
  // The check comes before the adapter is created, so the creator must not have been called.
  EXPECT_FALSE(tunCreated_);
}

TEST_F(Dial, DefaultRouteFailureRestoresTheSavedGateway) {
  // Has to be set before Run; an empty policy then leads to the default route step, where the
  // runner refuses the command.
  failDefaultRoute_ = true;
  const std::string ep = StartServer({});
  auto r = Run(ep, pubkey_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("set default route via TUN: ")) << r.error().message();
  auto cmds = Commands();
  // Keeps cmds.end() - 4 below within the list.
  ASSERT_GE(cmds.size(), 6u);
  const std::vector<std::string> tail(cmds.end() - 4, cmds.end());
  // The default route goes back to the saved gateway first, and the host routes follow, DNS before
  // server. Earlier commands are not compared here.
  const std::vector<std::string> want = {
      "route [delete] [0.0.0.0] [mask] [0.0.0.0]",
      "route [add] [0.0.0.0] [mask] [0.0.0.0] [192.168.1.1]",
      "route [delete] [192.168.1.53] [mask] [255.255.255.255]",
      "route [delete] [127.0.0.1] [mask] [255.255.255.255]",
  };
  EXPECT_EQ(tail, want);
}

TEST_F(Dial, SplitModeWithoutRoutesAddsNoDNSHostRoutes) {
  // Created before the dial so that it catches the lines logged on the way.
  base::testing::LogCapture log;
  // Routes are set but none are listed, which selects split mode with no tunnel routes.
  const std::string ep = StartServer({"--session-id", "sess-42"}, "ROUTES_SET=1\nDNS_SET=1\nDNS=10.8.0.1\n");
  auto r = Run(ep, pubkey_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->serverSessionID, "sess-42");
  // DNS is set right after the server's host route: no DNS server lookup, no second host route and
  // no tunnel route come between.
  const std::vector<std::string> want = {
      "route [print] [0.0.0.0]",
      "route [add] [127.0.0.1] [mask] [255.255.255.255] [192.168.1.1]",
      "netsh [interface] [ip] [set] [dns] [name=VANTEL VPN] [source=static] [address=10.8.0.1]",
  };
  auto cmds = Commands();
  ASSERT_GE(cmds.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + 3), want);
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[vantelsvc] voucher accepted, serverSessionID=sess-42"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[vantelsvc] policy: vpnIP=10.8.0.2 gateway=10.8.0.1 routesSet=true dnsSet=true"),
            lines.end());
  // The session runs on a detached thread and was given net_, so it has to finish before the
  // fixture is destroyed.
  r->session->closeNet();
  ASSERT_TRUE(r->session->done().WaitFor(5s));
}

}  // namespace
}  // namespace service
