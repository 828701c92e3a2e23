// The vantelsvc program as users and the service manager meet it: verbs
// and their outputs (against a fake systemctl first on PATH), the log
// file, direct mode and its signals, and service mode over a notify
// socket that the test holds.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "service/testing/pipe_client.h"
#include "tests/support/child.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

extern "C" char** environ;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// One run of the program with extra environment, its output in files.
class Program {
 public:
  Program(const std::string& dir, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::string& program = testsupport::BinDir() + "/vantelsvc")
      : out_(dir + "/stdout." + std::to_string(counter_)), err_(dir + "/stderr." + std::to_string(counter_)) {
    ++counter_;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    all.erase("NOTIFY_SOCKET");
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> envs;
    for (const auto& [k, v] : all) envs.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Signals as a shell or the service manager would leave them, whatever
    // this test process ignores.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, cargv[0], &fa, &attr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void Signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // The exit status, or -1 when it has not exited within the limit.
  int Wait(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  std::string out() const { return ReadFile(out_); }
  std::string err() const { return ReadFile(err_); }

 private:
  static inline int counter_ = 0;
  std::string out_, err_;
  pid_t pid_ = -1;
};

// A fake systemctl that records its arguments, one call per line, and
// fails the verb named in FAKE_SYSTEMCTL_FAIL.
constexpr const char* kFakeSystemctl = R"(#!/bin/sh
echo "$*" >> "$FAKE_SYSTEMCTL_LOG"
if [ "$1" = "is-active" ]; then exit "${FAKE_ACTIVE_STATUS:-3}"; fi
if [ "$1" = "${FAKE_SYSTEMCTL_FAIL:-}" ]; then echo "Failed to $1 vantelsvc.service: Access denied" >&2; exit 1; fi
exit 0
)";

class VerbsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin);
    fs::create_directories(units);
    std::ofstream(bin + "/systemctl") << kFakeSystemctl;
    fs::permissions(bin + "/systemctl", fs::perms::owner_all);
  }
  Program Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    env["PATH"] = bin + ":" + std::string(std::getenv("PATH"));
    env["VANTEL_UNIT_DIR"] = units;
    env["FAKE_SYSTEMCTL_LOG"] = callLog;
    // Never the machine's own undo journal.
    env.try_emplace("VANTEL_STATE_DIR", dir.path() + "/state");
    return Program(dir.path(), args, env);
  }
  std::vector<std::string> Calls() {
    auto l = Lines(ReadFile(callLog));
    fs::remove(callLog);
    return l;
  }

  testsupport::TempDir dir;
  std::string bin = dir.path() + "/bin";
  std::string units = dir.path() + "/units";
  std::string unit = units + "/vantelsvc.service";
  std::string callLog = dir.path() + "/systemctl.log";
};

TEST_F(VerbsTest, InstallStartStopUninstall) {
  {
    auto p = Run({"install", "further", "args"});
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(p.out(), "Service installed.\n");
    EXPECT_EQ(p.err(), "");
    EXPECT_EQ(Calls(), (std::vector<std::string>{"daemon-reload", "enable vantelsvc"}));
    const std::string text = ReadFile(unit);
    const std::string exe = fs::canonical(testsupport::BinDir() + "/vantelsvc").string();
    EXPECT_NE(text.find("\nExecStart=" + exe + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[Service]\nRestart=on-failure\nRestartSec=5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Description=VANTEL VPN Service\n"), std::string::npos);
    EXPECT_NE(text.find("Type=notify\n"), std::string::npos);
    // Started by systemd, the service has systemd's PATH: the unit puts the
    // route, netsh and powershell stand-ins first.
    const std::string winnet = testsupport::SourceDir() + "/tools/winnet";
    EXPECT_NE(text.find("\nEnvironment=\"PATH=" + winnet + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\"\n"),
              std::string::npos)
        << text;
    for (const char* tool : {"route", "netsh", "powershell"}) {
      EXPECT_EQ(access((winnet + "/" + tool).c_str(), X_OK), 0) << tool;
    }
  }
  {
    const std::string before = ReadFile(unit);
    auto p = Run({"install"});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), "install: create service: the service vantelsvc already exists (" + unit + ")\n");
    EXPECT_EQ(ReadFile(unit), before) << "the first registration stays";
    EXPECT_EQ(Calls(), std::vector<std::string>{});
  }
  {
    auto p = Run({"start"});
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(p.out(), "Service started.\n");
    EXPECT_EQ(Calls(), (std::vector<std::string>{"start --no-block vantelsvc"}));
  }
  {
    auto p = Run({"stop"}, {{"FAKE_ACTIVE_STATUS", "3"}});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.err(), "stop: the service has not been started\n");
    EXPECT_EQ(Calls(), (std::vector<std::string>{"is-active --quiet vantelsvc"}));
  }
  {
    auto p = Run({"stop"}, {{"FAKE_ACTIVE_STATUS", "0"}});
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(p.out(), "Service stopped.\n");
    EXPECT_EQ(Calls(), (std::vector<std::string>{"is-active --quiet vantelsvc", "stop --no-block vantelsvc"}));
  }
  {
    auto p = Run({"start"}, {{"FAKE_SYSTEMCTL_FAIL", "start"}});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.err(), "start: systemctl start: exit status 1 (Failed to start vantelsvc.service: Access denied)\n");
    Calls();
  }
  {
    auto p = Run({"uninstall"});
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(p.out(), "Service uninstalled.\n");
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"stop vantelsvc", "disable vantelsvc", "daemon-reload"}));
  }
  {
    auto p = Run({"uninstall"});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.err(), "uninstall: open service: the service vantelsvc is not installed (" + unit + " not found)\n");
  }
  {
    auto p = Run({"start"});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.err(), "start: the service vantelsvc is not installed (" + unit + " not found)\n");
  }
}

TEST_F(VerbsTest, InstallThatCannotBeEnabledLeavesNothingBehind) {
  auto p = Run({"install"}, {{"FAKE_SYSTEMCTL_FAIL", "enable"}});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(p.err(), "install: create service: systemctl enable: exit status 1 (Failed to enable vantelsvc.service: "
                     "Access denied)\n");
  EXPECT_FALSE(fs::exists(unit));
}

TEST_F(VerbsTest, ServiceStartPutsBackTheRestartSettings) {
  std::ofstream(unit) << "[Unit]\nDescription=x\n\n[Service]\nType=notify\nRestart=no\nExecStart=/bin/true\n"
                         "\n[Install]\nWantedBy=multi-user.target\n";
  const std::map<std::string, std::string> env = {{"VANTEL_LOG_DIR", dir.path() + "/log"},
                                                  {"VANTEL_PIPE", dir.path() + "/p.sock"}};
  {
    auto p = Run({}, env);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(ReadFile(unit), "[Unit]\nDescription=x\n\n[Service]\nRestart=on-failure\nRestartSec=5\nType=notify\n"
                              "ExecStart=/bin/true\n\n[Install]\nWantedBy=multi-user.target\n");
    EXPECT_EQ(Calls(), (std::vector<std::string>{"daemon-reload"}));
  }
  {
    // Already right: left alone.
    auto p = Run({}, env);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(Calls(), std::vector<std::string>{});
  }
}

// "repair" with nothing left behind, and with one host route left behind
// by a service that died (undone through route, found on PATH).
TEST_F(VerbsTest, Repair) {
  const std::string state = dir.path() + "/state";
  const std::string routeLog = dir.path() + "/route.log";
  std::ofstream(bin + "/route") << "#!/bin/sh\necho \"$*\" >>" << routeLog << "\n";
  fs::permissions(bin + "/route", fs::perms::owner_all);
  {
    auto p = Run({"repair"});
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(p.out(), "Nothing to repair.\n");
  }
  fs::create_directories(state);
  std::ofstream(state + "/undo.journal")
      << R"({"v":1,"id":1,"op":"lan_route","prefix":"203.0.113.5/32","nexthop":"192.168.1.1"})" "\n"
      << R"({"v":1,"id":2,"op":"lan_route","prefix":"203.0.113.6/32","nexthop":"192.168.1.1"})" "\n"
      << R"({"v":1,"id":2,"op":"done"})" "\n";
  {
    auto p = Run({"repair"});
    EXPECT_EQ(p.Wait(), 0) << p.err();
    EXPECT_EQ(p.out(), "Repaired: 1 change(s) undone.\n");
    EXPECT_NE(p.err().find("[vantelsvc] repair: undid host route 203.0.113.5/32 via 192.168.1.1"), std::string::npos)
        << p.err();
  }
  EXPECT_EQ(ReadFile(routeLog), "delete 203.0.113.5 mask 255.255.255.255 192.168.1.1\n");
  EXPECT_FALSE(fs::exists(state + "/undo.journal"));
  // A journal that is not a plain file is refused, listed, exit status 1.
  fs::create_directory(state + "/undo.journal");
  {
    auto p = Run({"repair"});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.out(), "");
    EXPECT_NE(p.err().find("repair: " + state + "/undo.journal: "), std::string::npos) << p.err();
  }
}

TEST_F(VerbsTest, UnknownCommands) {
  for (const std::string arg : {"RUN", "Install", "help", ""}) {
    SCOPED_TRACE(arg);
    auto p = Run({arg});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), "unknown command: " + arg + "\n");
  }
  EXPECT_FALSE(fs::exists(callLog));
}

// The file's line: date, time with microseconds, the message.
const std::regex kFileLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \[vantelsvc\] .*)");
const std::regex kStderrLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[vantelsvc\] .*)");

// The messages of a log, without their time prefix.
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : Lines(text)) {
    const auto p = l.find("[vantelsvc]");
    if (p != std::string::npos) out.push_back(l.substr(p));
  }
  return out;
}

class RunningTest : public ::testing::Test {
 protected:
  Program Start(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                const std::string& program = testsupport::BinDir() + "/vantelsvc") {
    env.try_emplace("VANTEL_LOG_DIR", logDir);
    env.try_emplace("VANTEL_PIPE", pipe);
    env.try_emplace("VANTEL_UNIT_DIR", dir.path());
    env.try_emplace("VANTEL_STATE_DIR", dir.path() + "/state");
    return Program(dir.path(), args, env, program);
  }
  // Opens a client and brings a session up through the test build's dial.
  std::unique_ptr<service::testing::PipeClient> Connected() {
    auto c = std::make_unique<service::testing::PipeClient>(pipe);
    EXPECT_TRUE(c->ok());
    EXPECT_EQ(c->ReadLine(), R"({"event":"state","state":"disconnected"})");
    EXPECT_TRUE(c->Send(R"({"type":"connect","serverEndpoint":"h:1"})"
                        "\n"));
    EXPECT_EQ(c->ReadLine(), R"({"event":"state","state":"connecting"})");
    EXPECT_EQ(c->ReadLine(), R"({"event":"state","state":"connected","server":"h:1","sessionId":"fake-session"})");
    return c;
  }
  testsupport::TempDir dir;
  std::string logDir = dir.path() + "/log/vantel-vpn";
  std::string logFile = logDir + "/vantelsvc.log";
  std::string pipe = dir.path() + "/vantelsvc.sock";
};

TEST_F(RunningTest, ConsoleStartWithoutArgumentsLogsAndExitsZero) {
  for (int run = 1; run <= 2; ++run) {
    auto p = Start({});
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(p.out(), "");
  }
  const auto lines = Lines(ReadFile(logFile));
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, kFileLine)) << l;
  const std::vector<std::string> once = {
      "[vantelsvc] starting as Windows service (setupLogging err=none)",
      "[vantelsvc] recovery: open service: the service vantelsvc is not installed (" + dir.path() +
          "/vantelsvc.service not found)",
      "[vantelsvc] service dispatcher failed: the process was not started by the service manager "
      "(NOTIFY_SOCKET is not set)",
  };
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(Messages(ReadFile(logFile)), twice) << "a second start appends to the same file";
}

TEST_F(RunningTest, DirectModeServesLogsEventsAndStopsOnSignal) {
  auto p = Start({"run"});
  service::testing::PipeClient a(pipe), b(pipe);
  ASSERT_TRUE(a.ok() && b.ok());
  for (auto* c : {&a, &b}) EXPECT_EQ(c->ReadLine(), R"({"event":"state","state":"disconnected"})");
  struct stat st {};
  ASSERT_EQ(stat(pipe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  // Port 1 on loopback refuses at once: a real dial that fails at its TCP step.
  ASSERT_TRUE(a.Send(R"({"type":"connect","voucherJwt":"v","serverEndpoint":"127.0.0.1:1"})"
                     "\n"));
  for (auto* c : {&a, &b}) {
    EXPECT_EQ(c->ReadLine(), R"({"event":"state","state":"connecting"})");
    EXPECT_EQ(c->ReadLine(),
              R"({"event":"error","state":"disconnected","message":"dial 127.0.0.1:1: connect: Connection refused"})");
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_TRUE(a.WaitClosed());

  const std::string text = ReadFile(logFile);
  for (const auto& l : Lines(text)) EXPECT_TRUE(std::regex_match(l, kFileLine)) << l;
  auto msgs = Messages(text);
  // The connect task's line and the broadcast's "connecting" line come
  // from two threads, in either order.
  ASSERT_EQ(msgs.size(), 6u) << text;
  std::sort(msgs.begin() + 1, msgs.begin() + 3);
  EXPECT_EQ(msgs, (std::vector<std::string>{
                      "[vantelsvc] running in direct mode (not as service)",
                      "[vantelsvc] connect failed: dial 127.0.0.1:1: connect: Connection refused",
                      "[vantelsvc] event: state=connecting server= err=",
                      "[vantelsvc] event: state=disconnected server= err=dial 127.0.0.1:1: connect: Connection refused",
                      "[vantelsvc] received SIGTERM; disconnecting and exiting",
                      "[vantelsvc] exiting",
                  }));
  EXPECT_FALSE(fs::exists(pipe)) << "the socket is removed on the way out";
}

// A pipe name that another server holds. In the foreground the start ends
// at once with the cause. As a service it reports the cause and keeps
// trying with a growing pause, and serves once the name is free: ending
// the start would only hand it to the restart policy, which meets the
// same holder again, for ever.
TEST_F(RunningTest, TakenPipeNameIsReportedAndWaitedOutByTheService) {
  auto first = Start({"run"});
  {
    service::testing::PipeClient probe(pipe);
    ASSERT_TRUE(probe.ok());
    ASSERT_EQ(probe.ReadLine(), R"({"event":"state","state":"disconnected"})");
  }
  const std::string cause = "[vantelsvc] cannot open the control pipe: listen: " + pipe + " is in use by a running server";

  {
    SCOPED_TRACE("direct");
    const std::string log = dir.path() + "/log-direct";
    auto second = Start({"run"}, {{"VANTEL_LOG_DIR", log}});
    EXPECT_EQ(second.Wait(), 1);
    const auto msgs = Messages(ReadFile(log + "/vantelsvc.log"));
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), cause), msgs.end()) << ReadFile(log + "/vantelsvc.log");
  }

  SCOPED_TRACE("service");
  const std::string notify = dir.path() + "/notify";
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, notify.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string log = dir.path() + "/log-service";
  auto second = Start({}, {{"VANTEL_LOG_DIR", log}, {"NOTIFY_SOCKET", notify}});
  const std::string reported = cause + "; retrying with a growing pause (up to 30 s) until it is free";
  auto logged = [&](const std::string& line) {
    const auto msgs = Messages(ReadFile(log + "/vantelsvc.log"));
    return std::find(msgs.begin(), msgs.end(), line) != msgs.end();
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!logged(reported) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(logged(reported)) << ReadFile(log + "/vantelsvc.log");
  EXPECT_EQ(second.Wait(300ms), -1) << "the service ended instead of waiting for the name";

  // The holder goes; the service takes the name and serves.
  first.Signal(SIGTERM);
  ASSERT_EQ(first.Wait(), 0);
  std::unique_ptr<service::testing::PipeClient> client;
  const auto served = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < served) {
    client = std::make_unique<service::testing::PipeClient>(pipe);
    if (client->ok()) break;
    client.reset();
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(client) << ReadFile(log + "/vantelsvc.log");
  EXPECT_EQ(client->ReadLine(), R"({"event":"state","state":"disconnected"})");

  std::vector<std::string> heard;
  for (;;) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 200) <= 0) break;
    char buf[256];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    heard.emplace_back(buf, static_cast<size_t>(n));
  }
  close(fd);
  EXPECT_NE(std::find(heard.begin(), heard.end(), "READY=1\nSTATUS=running"), heard.end());
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), 0);
}

// A peer that resets a connection makes the next write to it raise
// SIGPIPE, whose default action ends the process with the machine's routes
// changed. The service ignores it from its first instruction on, whatever
// disposition it was started with, so every such write fails as an error.
TEST_F(RunningTest, SigpipeIsIgnored) {
  auto p = Start({"run"});
  service::testing::PipeClient c(pipe);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.ReadLine(), R"({"event":"state","state":"disconnected"})");
  std::string ignored;
  for (const auto& l : Lines(ReadFile("/proc/" + std::to_string(p.pid()) + "/status"))) {
    if (l.starts_with("SigIgn:")) ignored = l.substr(7);
  }
  ASSERT_FALSE(ignored.empty());
  const unsigned long long mask = std::stoull(ignored, nullptr, 16);
  EXPECT_NE(mask & (1ULL << (SIGPIPE - 1)), 0u) << "SigIgn:" << ignored;
}

// Any local user may open the pipe as often as they like. With the user's
// thread limit reached, a client whose task cannot start is dropped with a
// log line; the service goes on, and serves again once clients leave.
TEST_F(RunningTest, ThreadLimitDropsClientsNotTheService) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
  // A user id without an account: nothing else runs under it, so only the
  // service counts against its limit.
  uid_t uid = 62000 + static_cast<uid_t>(getpid() % 1000);
  while (getpwuid(uid) != nullptr) ++uid;
  const std::string home = dir.path() + "/user";
  fs::create_directories(home);
  ASSERT_EQ(chown(home.c_str(), uid, uid), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  const std::string sock = home + "/p.sock";
  const std::string log = home + "/log/vantelsvc.log";
  const std::string id = std::to_string(uid);
  Program p(dir.path(),
            {"--reuid=" + id, "--regid=" + id, "--clear-groups", "prlimit", "--nproc=30",
             testsupport::BinDir() + "/vantelsvc", "run"},
            {{"VANTEL_PIPE", sock}, {"VANTEL_LOG_DIR", home + "/log"}}, "/usr/bin/setpriv");
  {
    std::vector<std::unique_ptr<service::testing::PipeClient>> idle;
    for (int i = 0; i < 60; ++i) {
      idle.push_back(std::make_unique<service::testing::PipeClient>(sock));
      ASSERT_TRUE(idle.back()->ok()) << i << "\n" << p.err() << ReadFile(log);
    }
    for (int i = 0; i < 200 && ReadFile(log).find("[vantelsvc] ipc: refused ") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(p.Wait(500ms), -1) << "the service ended\n" << p.err() << ReadFile(log);
  }
  // The idle clients have gone; their tasks end a moment later.
  std::optional<std::string> first;
  for (int i = 0; i < 100 && !first; ++i) {
    service::testing::PipeClient next(sock);
    first = next.ReadLine(1s);
    if (!first) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(first, R"({"event":"state","state":"disconnected"})") << ReadFile(log);
  EXPECT_NE(ReadFile(log).find("client(s): cannot start a task for it: Resource temporarily unavailable"),
            std::string::npos)
      << ReadFile(log);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// The folders the service makes for its log are 0755 whatever the umask it
// was started with: no other user may put a file (or a link) in them.
TEST_F(RunningTest, LogFoldersAreCreated0755WhateverTheUmask) {
  const mode_t old = umask(0);
  auto p = Start({"run"});
  umask(old);
  service::testing::PipeClient c(pipe);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.ReadLine(), R"({"event":"state","state":"disconnected"})");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  for (const std::string& d : {dir.path() + "/log", logDir}) {
    struct stat st {};
    ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
  }
  EXPECT_NE(ReadFile(logFile).find("[vantelsvc] running in direct mode"), std::string::npos);
}

// A link in the log file's place is not followed: the service logs to
// standard error and the file the link names is left alone.
TEST_F(RunningTest, LogFileThatIsALinkIsRefused) {
  fs::create_directories(logDir);
  const std::string victim = dir.path() + "/victim";
  std::ofstream(victim) << "untouched\n";
  fs::create_symlink(victim, logFile);
  auto p = Start({"run"});
  service::testing::PipeClient c(pipe);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.ReadLine(), R"({"event":"state","state":"disconnected"})");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(ReadFile(victim), "untouched\n");
  const auto lines = Lines(p.err());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "setupLogging: open " + logFile + ": Too many levels of symbolic links");
  EXPECT_NE(p.err().find("[vantelsvc] running in direct mode"), std::string::npos);
}

TEST_F(RunningTest, LogFolderNotCreatableFallsBackToStandardError) {
  const std::string blocker = dir.path() + "/file";
  std::ofstream(blocker) << "x";
  auto p = Start({"run"}, {{"VANTEL_LOG_DIR", blocker + "/sub"}});
  service::testing::PipeClient c(pipe);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.ReadLine(), R"({"event":"state","state":"disconnected"})");
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  const auto lines = Lines(p.err());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("setupLogging: mkdir " + blocker + "/sub: ")) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], kStderrLine)) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" [vantelsvc] running in direct mode (not as service)")) << lines[1];
  EXPECT_NE(p.err().find("[vantelsvc] received SIGINT; disconnecting and exiting"), std::string::npos);
}

// Service mode as systemd runs it: statuses over the notify socket, stop
// by SIGTERM.
TEST_F(RunningTest, ServiceModeReportsOverNotifySocketAndStopsOnSigterm) {
  const std::string notify = dir.path() + "/notify";
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, notify.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto next = [&]() -> std::string {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 5000) <= 0) return "<nothing>";
    char buf[256];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "<error>";
  };

  auto p = Start({}, {{"NOTIFY_SOCKET", notify}});
  EXPECT_EQ(next(), "STATUS=starting");
  EXPECT_EQ(next(), "READY=1\nSTATUS=running");
  service::testing::PipeClient c(pipe);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.ReadLine(), R"({"event":"state","state":"disconnected"})");
  p.Signal(SIGTERM);
  EXPECT_EQ(next(), "STOPPING=1\nSTATUS=stopping");
  EXPECT_EQ(next(), "STATUS=stopped");
  EXPECT_EQ(next(), "STATUS=stopped");
  EXPECT_EQ(p.Wait(), 0);
  close(fd);
  const auto msgs = Messages(ReadFile(logFile));
  ASSERT_GE(msgs.size(), 4u);
  EXPECT_EQ(msgs[0], "[vantelsvc] starting as Windows service (setupLogging err=none)");
  EXPECT_EQ(msgs[msgs.size() - 2], "[vantelsvc] service running");
  EXPECT_EQ(msgs.back(), "[vantelsvc] received stop/shutdown command");
}

// A stop signal while a session is up ends the session first: the client
// hears "disconnected" and the session's teardown is logged before exit.
TEST_F(RunningTest, SignalWhileConnectedEndsTheSessionFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string stopLine;  // logged when the signal is taken
  };
  const std::string notify = dir.path() + "/notify";
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, notify.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::vector<Case> cases = {
      {"direct mode", {"run"}, {}, "[vantelsvc] received SIGTERM; disconnecting and exiting"},
      {"service mode", {}, {{"NOTIFY_SOCKET", notify}}, "[vantelsvc] received stop/shutdown command"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove(logFile);
    auto p = Start(tc.args, tc.env, VANTEL_FAKEDIAL_BIN);
    auto c = Connected();
    p.Signal(SIGTERM);
    EXPECT_EQ(c->ReadLine(), R"({"event":"state","state":"disconnected"})");
    EXPECT_EQ(p.Wait(), 0);
    const auto msgs = Messages(ReadFile(logFile));
    const auto at = [&](const std::string& m) { return std::find(msgs.begin(), msgs.end(), m) - msgs.begin(); };
    const auto torn = at("[vantelsvc] test session: teardown done");
    EXPECT_LT(torn, static_cast<long>(msgs.size())) << ReadFile(logFile);
    EXPECT_LT(at(tc.stopLine), torn);
  }
  close(fd);
}

}  // namespace
