#include "service/ipc_server.h"

#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "service/testing/fake_dial.h"
#include "service/signal.h"
#include "service/testing/pipe_client.h"
#include "tests/support/child.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using testing::FakeDial;
using testing::PipeClient;

const std::string kDisconnected = R"({"event":"state","state":"disconnected"})";
const std::string kConnecting = R"({"event":"state","state":"connecting"})";
const std::string kConnected = R"({"event":"state","state":"connected","server":"vpn.test:443","sessionId":"sid-1"})";
const std::string kConnectCmd =
    R"({"type":"connect","voucherJwt":"a.b.c","serverEndpoint":"vpn.test:443","serverPubKey":"k"})"
    "\n";

class IPCServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void TearDown() override { Stop(); }

  void Start(IPCServerOptions opts) {
    if (opts.pipePath.empty() || opts.pipePath == platform::DefaultPipePath()) opts.pipePath = path;
    srv = std::make_unique<IPCServer>(mgr, std::move(opts));
    runner = std::jthread([this] { srv->Run(events); });
  }
  void Stop() {
    if (!srv) return;
    srv->Close();
    runner.join();
    srv.reset();
  }

  // A new client, past its initial line (which must be want).
  std::unique_ptr<PipeClient> Open(const std::string& want = kDisconnected) {
    auto c = std::make_unique<PipeClient>(path);
    EXPECT_TRUE(c->ok());
    EXPECT_EQ(c->ReadLine(), want);
    return c;
  }
  // No further line arrives on c (checked after a status round trip, so
  // anything sent before it would have come first).
  void ExpectQuiet(PipeClient& c, const std::string& state) {
    ASSERT_TRUE(c.Send("{\"type\":\"status\"}\n"));
    EXPECT_EQ(c.ReadLine(), R"({"event":"status","state":")" + state + R"("})");
  }
  int CountLog(std::string_view prefix) {
    const auto lines = log.lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with(prefix);
    }));
  }

  base::testing::LogCapture log;
  testsupport::TempDir dir;
  std::string path = dir.path() + "/vantelsvc.sock";
  EventQueue events;
  FakeDial dial;
  Manager mgr{events, dial.Func()};
  std::unique_ptr<IPCServer> srv;
  std::jthread runner;
};

TEST_F(IPCServerTest, InitialLineThenStatusAnswer) {
  auto c = Open();
  ASSERT_TRUE(c->Send("{\"type\":\"status\"}\n"));
  EXPECT_EQ(c->ReadLine(), R"({"event":"status","state":"disconnected"})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u) << "every local user may read and write";
}

TEST_F(IPCServerTest, WholeSessionAsTwoClientsSeeIt) {
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(a->Send(kConnectCmd));
  EXPECT_EQ(a->ReadLine(), kConnecting);
  EXPECT_EQ(b->ReadLine(), kConnecting);
  ASSERT_TRUE(dial.WaitForCalls(1));
  EXPECT_EQ(dial.calls()[0],
            (ConnectParams{.VoucherJWT = "a.b.c", .ServerEndpoint = "vpn.test:443", .ServerPubKey = "k"}));

  // A second connect is refused to its sender only.
  ASSERT_TRUE(b->Send(kConnectCmd));
  EXPECT_EQ(b->ReadLine(), R"({"event":"error","message":"already connecting"})");
  // Disconnect while connecting changes nothing.
  ASSERT_TRUE(b->Send("{\"type\":\"disconnect\"}\n"));
  ExpectQuiet(*b, "connecting");

  auto session = dial.Succeed("sid-1");
  EXPECT_EQ(a->ReadLine(), kConnected);
  EXPECT_EQ(b->ReadLine(), kConnected);
  EXPECT_EQ(session->closeCalls(), 0);

  // A newcomer learns only the state, not the server or session.
  auto c = Open(R"({"event":"state","state":"connected"})");
  ASSERT_TRUE(c->Send(kConnectCmd));
  EXPECT_EQ(c->ReadLine(), R"({"event":"error","message":"already connected"})");

  ASSERT_TRUE(c->Send("{\"type\":\"disconnect\"}\n"));
  for (auto* cl : {a.get(), b.get(), c.get()}) EXPECT_EQ(cl->ReadLine(), kDisconnected);
  EXPECT_EQ(session->closeCalls(), 1);
  // Each saw every event exactly once.
  for (auto* cl : {a.get(), b.get(), c.get()}) ExpectQuiet(*cl, "disconnected");

  // Disconnect while disconnected: no line at all.
  ASSERT_TRUE(a->Send("{\"type\":\"disconnect\"}\n"));
  ExpectQuiet(*a, "disconnected");
}

TEST_F(IPCServerTest, FailedConnectReachesEveryClientAsError) {
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(a->Send(kConnectCmd));
  ASSERT_TRUE(dial.WaitForCalls(1));
  dial.Fail("dial vpn.test:443: connection refused <&>");
  for (auto* cl : {a.get(), b.get()}) {
    EXPECT_EQ(cl->ReadLine(), kConnecting);
    EXPECT_EQ(cl->ReadLine(),
              R"({"event":"error","state":"disconnected","message":"dial vpn.test:443: connection refused \u003c\u0026\u003e"})");
  }
}

TEST_F(IPCServerTest, LinesThatAreIgnoredOrBad) {
  struct Case {
    const char* name;
    std::string line;
    bool logged;  // as a bad command
  };
  const std::vector<Case> cases = {
      {"other letter case of a value", R"({"type":"Connect"})", false},
      {"upper case status", R"({"type":"STATUS"})", false},
      {"missing type", R"({"id":"1"})", false},
      {"unknown type", R"({"type":"reboot"})", false},
      {"literal null", "null", false},
      {"empty line", "", true},
      {"array", "[1,2]", true},
      {"number for type", R"({"type":7})", true},
      {"trailing text", R"({"type":"status"} {)", true},
  };
  auto c = Open();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int before = CountLog("[vantelsvc] ipc bad command: ");
    ASSERT_TRUE(c->Send(tc.line + "\n"));
    // The connection stays open and nothing is answered.
    ExpectQuiet(*c, "disconnected");
    EXPECT_EQ(CountLog("[vantelsvc] ipc bad command: "), before + (tc.logged ? 1 : 0));
  }
  EXPECT_EQ(dial.calls().size(), 0u);
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[vantelsvc] ipc bad command: cannot read a JSON array as a command record"),
            lines.end());
}

TEST_F(IPCServerTest, LineEndsAndExtraKeys) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"CR LF", "{\"type\":\"status\"}\r\n"},
      {"key written Type", "{\"Type\":\"status\"}\n"},
      {"extra and unknown keys", "{\"type\":\"status\",\"jwt\":\"x\",\"id\":\"7\",\"more\":[1,{}]}\n"},
      {"two lines in one write", "{\"type\":\"status\"}\n{\"type\":\"nothing\"}\n"},
  };
  auto c = Open();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(c->Send(tc.bytes));
    EXPECT_EQ(c->ReadLine(), R"({"event":"status","state":"disconnected"})");
  }
  EXPECT_EQ(CountLog("[vantelsvc] ipc bad command"), 0);
}

TEST_F(IPCServerTest, FinalLineWithoutLineFeedIsCarriedOut) {
  for (const std::string last : {"{\"type\":\"status\"}", "{\"type\":\"status\"}\r"}) {
    auto c = Open();
    ASSERT_TRUE(c->Send(last));
    c->CloseWrite();
    EXPECT_EQ(c->ReadLine(), R"({"event":"status","state":"disconnected"})");
    EXPECT_TRUE(c->WaitClosed());
  }
}

// A client that writes its last command without a line feed and closes at
// once, never reading its initial line: the server's read then fails with
// a reset rather than the end of the stream. The command still counts.
TEST_F(IPCServerTest, FinalLineWithoutLineFeedCountsWhenTheClientClosesWithoutReading) {
  auto watcher = Open();
  {
    PipeClient c(path);
    ASSERT_TRUE(c.ok());
    // Wait for the unread initial line, so the close finds it unread.
    pollfd p{c.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    std::string cmd = kConnectCmd;
    cmd.pop_back();
    ASSERT_TRUE(c.Send(cmd));
  }
  EXPECT_EQ(watcher->ReadLine(), kConnecting);
  ASSERT_TRUE(dial.WaitForCalls(1));
  dial.Fail("x");
  EXPECT_EQ(watcher->ReadLine(), R"({"event":"error","state":"disconnected","message":"x"})");
}

TEST_F(IPCServerTest, LineLimit) {
  const std::string cmd = "{\"type\":\"status\"}";
  auto padded = [&](size_t n, const std::string& end) { return cmd + std::string(n - cmd.size(), ' ') + end; };
  struct Case {
    const char* name;
    std::string bytes;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"65,535 bytes and LF", padded(65535, "\n"), true},
      {"65,534 bytes, CR, LF", padded(65534, "\r\n"), true},
      {"65,536 bytes and LF", padded(65536, "\n"), false},
      {"65,535 bytes, CR, LF", padded(65535, "\r\n"), false},
      {"a megabyte without LF", padded(1 << 20, ""), false},
      {"65,535 bytes at the end of the stream", padded(65535, ""), true},
      {"65,536 bytes at the end of the stream", padded(65536, ""), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Open();
    // The server may close while the rest is still being written.
    c->Send(tc.bytes);
    c->CloseWrite();
    if (tc.answered) {
      EXPECT_EQ(c->ReadLine(), R"({"event":"status","state":"disconnected"})");
    }
    EXPECT_TRUE(c->WaitClosed());
    EXPECT_FALSE(c->ReadLine(10ms).has_value()) << "no answer after an overlong line";
  }
  EXPECT_EQ(CountLog("[vantelsvc] ipc bad command"), 0) << "an overlong line is not logged";
}

TEST_F(IPCServerTest, OverlongLineClosesOnlyThatClient) {
  auto other = Open();
  auto c = Open();
  ASSERT_TRUE(c->Send(std::string(70000, 'x')));
  EXPECT_TRUE(c->WaitClosed());
  ExpectQuiet(*other, "disconnected");
}

TEST_F(IPCServerTest, AnyBytesNeverHurtTheServerOrOtherClients) {
  auto other = Open();
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    PipeClient c(path);
    ASSERT_TRUE(c.ok());
    std::string junk(static_cast<size_t>(rng() % 20000), '\0');
    for (auto& ch : junk) ch = static_cast<char>(rng() % 4 == 0 ? "\n\r{}[]\":,"[rng() % 9] : rng());
    c.Send(junk);
  }
  ExpectQuiet(*other, "disconnected");
  EXPECT_EQ(dial.calls().size(), 0u);
}

TEST_F(IPCServerTest, ClientGoneMidSessionIsRemovedOthersStillServed) {
  auto a = Open();
  {
    auto gone = Open();
  }
  ASSERT_TRUE(a->Send(kConnectCmd));
  EXPECT_EQ(a->ReadLine(), kConnecting);
  ASSERT_TRUE(dial.WaitForCalls(1));
  dial.Fail("x");
  EXPECT_EQ(a->ReadLine(), R"({"event":"error","state":"disconnected","message":"x"})");
}

class SlowClientTest : public IPCServerTest {
 protected:
  void SetUp() override { Start(IPCServerOptions{.pipePath = path, .writeLimit = 300ms}); }
};

TEST_F(SlowClientTest, ClientThatStopsReadingIsDroppedAndDelaysNobody) {
  auto idle = Open();  // never reads again, never writes
  auto reader = Open();
  // This one floods commands and never reads the answers, until the
  // server gives up on it.
  auto flood = Open();
  std::jthread flooder([&] {
    const std::string many = [] {
      std::string s;
      for (int i = 0; i < 1000; ++i) s += "{\"type\":\"status\"}\n";
      return s;
    }();
    while (flood->Send(many)) {
    }
  });
  // Wait until the server has given up on it.
  for (int i = 0; i < 500 && CountLog("[vantelsvc] ipc: dropping") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(CountLog("[vantelsvc] ipc: dropping a client that has not read for 300 ms"), 1);
  flooder.join();  // its writes fail once the server has closed it

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(reader->Send(kConnectCmd));
  EXPECT_EQ(reader->ReadLine(), kConnecting);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(dial.WaitForCalls(1));
  dial.Fail("x");
  EXPECT_EQ(reader->ReadLine(), R"({"event":"error","state":"disconnected","message":"x"})");
  // The idle client, which never filled its buffer, was not dropped and
  // still gets every event.
  EXPECT_EQ(idle->ReadLine(), kConnecting);
  EXPECT_EQ(idle->ReadLine(), R"({"event":"error","state":"disconnected","message":"x"})");
  EXPECT_EQ(CountLog("[vantelsvc] ipc: dropping"), 1);
}

class CappedTest : public IPCServerTest {
 protected:
  void SetUp() override { Start(IPCServerOptions{.pipePath = path, .maxClients = 3}); }
};

// Clients beyond the cap are closed at once, without their initial line,
// and the refusals are logged once a second at most; a freed place is
// taken by the next client.
TEST_F(CappedTest, ClientsBeyondTheCapAreClosedAndLoggedOncePerSecond) {
  std::vector<std::unique_ptr<PipeClient>> held;
  for (int i = 0; i < 3; ++i) held.push_back(Open());
  for (int i = 0; i < 5; ++i) {
    PipeClient extra(path);
    ASSERT_TRUE(extra.ok());
    EXPECT_FALSE(extra.ReadLine().has_value());
    EXPECT_TRUE(extra.closed());
  }
  EXPECT_EQ(CountLog("[vantelsvc] ipc: refused 1 client(s): 3 clients are being served already"), 1);
  EXPECT_EQ(CountLog("[vantelsvc] ipc: refused"), 1);
  // Served clients are unaffected.
  ExpectQuiet(*held[0], "disconnected");

  held.pop_back();
  // Its task ends a moment after the close.
  std::optional<std::string> first;
  for (int i = 0; i < 100 && !first; ++i) {
    PipeClient next(path);
    first = next.ReadLine(1s);
    if (!first) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(first, kDisconnected);
}

// A client connected as another local account: only the connecting thread
// takes the account's user id (the raw call changes one thread's ids, not
// the process's), and the server sees it through the socket.
std::unique_ptr<PipeClient> ConnectAs(uid_t uid, const std::string& path) {
  std::unique_ptr<PipeClient> c;
  std::thread([&] {
    if (::syscall(SYS_setresuid, -1, uid, -1) != 0) return;
    c = std::make_unique<PipeClient>(path);
    (void)::syscall(SYS_setresuid, -1, 0, -1);
  }).join();
  return c;
}

class PerUserCapTest : public IPCServerTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
    ::chmod(dir.path().c_str(), 0711);
    Start(IPCServerOptions{.pipePath = path, .maxClients = 8, .maxClientsPerUser = 3});
  }
};

// One local account holding all the places it may: its further clients are
// closed at once, and another account still gets its greeting; a place the
// account frees is its own again.
TEST_F(PerUserCapTest, OneUserCannotLockOutTheOthers) {
  std::vector<std::unique_ptr<PipeClient>> nobody;
  for (int i = 0; i < 3; ++i) {
    nobody.push_back(ConnectAs(65534, path));
    ASSERT_TRUE(nobody.back() && nobody.back()->ok());
    EXPECT_EQ(nobody.back()->ReadLine(), kDisconnected);
  }
  for (int i = 0; i < 4; ++i) {
    auto extra = ConnectAs(65534, path);
    ASSERT_TRUE(extra && extra->ok());
    EXPECT_FALSE(extra->ReadLine().has_value());
    EXPECT_TRUE(extra->closed());
  }
  EXPECT_EQ(CountLog("[vantelsvc] ipc: refused 1 client(s): user 65534 has 3 clients already"), 1);
  // Another account (root here) is served.
  auto mine = Open();
  ExpectQuiet(*mine, "disconnected");
  ExpectQuiet(*nobody[0], "disconnected");

  nobody.pop_back();
  // Its task ends a moment after the close.
  std::optional<std::string> first;
  for (int i = 0; i < 100 && !first; ++i) {
    auto next = ConnectAs(65534, path);
    ASSERT_TRUE(next);
    first = next->ReadLine(1s);
    if (first) nobody.push_back(std::move(next));
    if (!first) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(first, kDisconnected);
}

// A session whose teardown lasts until the test lets it finish.
class SlowTeardown final : public ActiveSession {
 public:
  void closeNet() override { ++closeCalls; }
  void waitDone() override { done.Wait(); }
  bool waitDoneFor(std::chrono::milliseconds limit) override { return done.WaitFor(limit); }
  std::atomic<int> closeCalls{0};
  Signal done;
};

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Every disconnect waits for the same teardown: a burst of them costs one
// task, not one thread each.
TEST(IPCServerDisconnect, BurstOfDisconnectsStartsOneTask) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/p.sock";
  EventQueue events;
  auto session = std::make_shared<SlowTeardown>();
  Manager mgr(events, [&](const ConnectParams&, std::stop_token) -> base::Result<DialResult> { return DialResult{session, "s"}; });
  IPCServer srv(mgr, IPCServerOptions{.pipePath = path});
  std::jthread runner([&] { srv.Run(events); });
  {
    PipeClient c(path);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.ReadLine(), kDisconnected);
    ASSERT_TRUE(c.Send(kConnectCmd));
    EXPECT_EQ(c.ReadLine(), kConnecting);
    EXPECT_EQ(c.ReadLine(), R"({"event":"state","state":"connected","server":"vpn.test:443","sessionId":"s"})");
    const size_t before = ThreadCount();
    std::string burst;
    for (int i = 0; i < 200; ++i) burst += "{\"type\":\"disconnect\"}\n";
    ASSERT_TRUE(c.Send(burst + "{\"type\":\"status\"}\n"));
    EXPECT_EQ(c.ReadLine(), R"({"event":"status","state":"connected"})");
    EXPECT_LE(ThreadCount(), before + 1);
    // The disconnect task runs beside the client's task: give it a moment.
    for (int i = 0; i < 250 && session->closeCalls.load() == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_GE(session->closeCalls.load(), 1);
    session->done.Close();
    EXPECT_EQ(c.ReadLine(), kDisconnected);
  }
  srv.Close();
}

// Clients that arrive just as the state changes. The first line may come
// before or after the broadcast of that change, but once things settle the
// last state a client has read must be the manager's: a first line whose
// state was read before the change and written after its broadcast would
// leave the client on the older state.
TEST(IPCServerRace, ArrivingClientsEndOnTheCurrentState) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/p.sock";
  EventQueue events(1 << 20);
  Manager mgr(events, [&](const ConnectParams&, std::stop_token) -> base::Result<DialResult> { return base::Fail("refused"); });
  IPCServer srv(mgr, IPCServerOptions{.pipePath = path});
  std::jthread runner([&] { srv.Run(events); });
  { PipeClient probe(path); ASSERT_TRUE(probe.ok()); }

  // A fixed number of rounds, not a time window: a busy machine runs fewer
  // rounds in a given time, never a weaker test.
  int checked = 0;
  for (int round = 0; round < 16; ++round) {
    std::vector<std::unique_ptr<PipeClient>> clients;
    {
      // One attempt (connecting, then the failure) while clients arrive.
      std::jthread attempt([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(50 * (checked % 8)));
        (void)mgr.Connect(ConnectParams{});
      });
      for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<PipeClient>(path));
    }
    for (int i = 0; i < 500 && (mgr.State() != "disconnected" || events.size() > 0); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(20ms);  // the broadcast of the last event taken
    for (auto& c : clients) {
      ASSERT_TRUE(c->ok());
      ASSERT_TRUE(c->Send("{\"type\":\"status\"}\n"));
      std::string last, seen;
      for (;;) {
        auto line = c->ReadLine(2s);
        ASSERT_TRUE(line.has_value()) << seen;
        if (line->starts_with(R"({"event":"status")")) break;
        seen += "\n" + *line;
        last = *line;
      }
      ASSERT_NE(last.find(R"("state":"disconnected")"), std::string::npos) << "the client read:" << seen;
      ++checked;
    }
  }
  srv.Close();
}

// The same race made certain: the state changes right after a new client's
// state was read for its first line. The broadcast of that change must not
// reach the client before the (older) first line, which would leave it on
// the older state.
TEST(IPCServerRace, AChangeRightAfterTheFirstLineIsReadDoesNotOvertakeIt) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/p.sock";
  EventQueue events;
  FakeDial dial;
  Manager mgr{events, dial.Func()};
  std::atomic<bool> changed{false};
  IPCServerOptions opts{.pipePath = path};
  opts.beforeStateLine = [&] {
    if (changed.exchange(true)) return;
    (void)mgr.Connect(ConnectParams{});
    // Time for the broadcast task to take the event and try this client.
    std::this_thread::sleep_for(300ms);
  };
  IPCServer srv(mgr, opts);
  std::jthread runner([&] { srv.Run(events); });
  PipeClient c(path);
  ASSERT_TRUE(c.ok());
  auto first = c.ReadLine(2s), second = c.ReadLine(2s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, kDisconnected);
  EXPECT_EQ(*second, kConnecting) << "the client ends on the state it read last";
  dial.Fail("done");
  srv.Close();
}

TEST(IPCServerAccept, FailuresBackOffAndCloseEndsRun) {
  base::testing::LogCapture log;
  EventQueue events;
  FakeDial dial;
  Manager mgr{events, dial.Func()};
  IPCServer srv(mgr, IPCServerOptions{.pipePath = "/nonexistent-dir/vantelsvc.sock", .maxAcceptBackoff = 400ms});
  std::jthread runner([&] { srv.Run(events); });
  std::this_thread::sleep_for(1500ms);
  srv.Close();
  runner.join();
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("[vantelsvc] ipc accept error: listen: bind /nonexistent-dir/vantelsvc.sock: "))
      << lines[0];
  // 50, 100, 200, then every 400 ms: about six lines, not thousands.
  EXPECT_LE(lines.size(), 8u);
  EXPECT_GE(lines.size(), 3u);
}

TEST(PipeName, StaleSocketReplacedLiveOneAndOtherFilesLeftAlone) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/p.sock";
  {
    // A listener that goes away without removing its name, as a killed
    // process would.
    auto l = platform::ListenPipe(path, {});
    ASSERT_TRUE(l) << l.error().message();
    ASSERT_EQ(std::rename(path.c_str(), (path + ".keep").c_str()), 0);
  }
  ASSERT_EQ(std::rename((path + ".keep").c_str(), path.c_str()), 0);
  ASSERT_TRUE(std::filesystem::exists(path));
  auto taken = platform::ListenPipe(path, {});
  ASSERT_TRUE(taken) << taken.error().message();

  auto second = platform::ListenPipe(path, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), path + " is in use by a running server");
  (*taken)->Close();
  EXPECT_FALSE(std::filesystem::exists(path)) << "closing removes its own name";

  const std::string file = dir.path() + "/plain";
  { std::FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }
  auto onFile = platform::ListenPipe(file, {});
  ASSERT_FALSE(onFile);
  EXPECT_EQ(onFile.error().message(), file + " exists and is not a socket");
  EXPECT_TRUE(std::filesystem::exists(file));
}

// The pipe's folder may be writable by others (VANTEL_PIPE points
// anywhere). Someone who swaps a link to another file in under the name the
// moment the socket appears must not get that file's mode changed: the
// socket's mode is set as it is made, never through the name afterwards.
// The listener runs on a thread the scheduler serves last, on the same CPU
// as the swapper, so the swap lands between bind and the next step.
TEST(PipeName, LinkSwappedInAfterBindIsNotFollowed) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/p.sock";
  const std::string victim = dir.path() + "/victim";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    { std::ofstream(victim) << "x"; }
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    std::filesystem::remove(path);
    const std::string link = dir.path() + "/link";
    std::filesystem::remove(link);
    std::filesystem::create_symlink(victim, link);

    const int in = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, dir.path().c_str(), IN_CREATE), 0);
    std::atomic<bool> ready{false};
    std::jthread swapper([&] {
      ::sched_setaffinity(0, sizeof one, &one);
      ready = true;
      alignas(inotify_event) char buf[4096];
      for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n <= 0) return;
        for (ssize_t off = 0; off < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          if (ev->len > 0 && std::string(ev->name) == "p.sock") {
            ::rename(link.c_str(), path.c_str());
            return;
          }
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
    });
    while (!ready) std::this_thread::yield();
    std::jthread listener([&] {
      ::sched_setaffinity(0, sizeof one, &one);
      sched_param prio{};
      ::sched_setscheduler(0, SCHED_IDLE, &prio);
      auto l = platform::ListenPipe(path, {});
      if (l) (*l)->Close();
    });
    listener.join();
    swapper.join();
    ::close(in);
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the victim's mode was changed through the link";
  }
}

}  // namespace
}  // namespace service
