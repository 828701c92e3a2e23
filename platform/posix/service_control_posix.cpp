// systemd stands in for the service manager: a unit file with restart on
// failure, systemctl for enable/start/stop, the notify socket for status
// reports and SIGTERM for the stop control. syslog stands in for the
// event log.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/process.h"
#include "platform/service_control.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string unitDir() {
  const char* env = std::getenv("VANTEL_UNIT_DIR");
  return env != nullptr && env[0] != '\0' ? env : "/etc/systemd/system";
}
std::string unitPath() { return unitDir() + "/" + std::string(kServiceName) + ".service"; }

// A word of ExecStart= as systemd reads it: quoted when it holds white
// space or quoting characters; % and $ doubled so they stay literal.
std::string execWord(const std::string& path) {
  std::string esc;
  bool quote = false;
  for (char c : path) {
    switch (c) {
      case '%': esc += "%%"; break;
      case '$': esc += "$$"; break;
      case '\\': esc += "\\\\"; quote = true; break;
      case '"': esc += "\\\""; quote = true; break;
      case ' ': case '\t': case '\'': esc += c; quote = true; break;
      default: esc += c;
    }
  }
  return quote ? "\"" + esc + "\"" : esc;
}

// The failure actions: restart 5 s after the first and second failure and
// 30 s after every later one, the count reset after a day without failure.
// systemd (252 here) has a single fixed delay per unit: RestartSteps= and
// RestartMaxDelaySec= (254 and later) grow it along a curve that cannot give
// 5, 5, 30, and no setting forgets failures after a day. Counting failures
// in the service itself would need a record that survives its crashes and
// a start that waits before serving, which delays the pipe a waiting app
// expects. So the unit keeps the first two steps exactly, and a crash loop
// is retried every 5 s rather than every 30 s.
constexpr std::string_view kRestartLines[] = {"Restart=on-failure", "RestartSec=5"};

// The folder of the route, netsh and powershell stand-ins:
// $VANTEL_WINNET_DIR, else the one of this build.
std::string winnetDir() {
  const char* env = std::getenv("VANTEL_WINNET_DIR");
  return env != nullptr && env[0] != '\0' ? env : VANTEL_WINNET_DIR;
}

// An Environment= assignment as systemd reads it: quoted, with backslash
// and quote escaped and % doubled (specifiers are expanded there; $ is not).
std::string environmentWord(const std::string& assignment) {
  std::string esc;
  for (char c : assignment) {
    switch (c) {
      case '%': esc += "%%"; break;
      case '\\': esc += "\\\\"; break;
      case '"': esc += "\\\""; break;
      default: esc += c;
    }
  }
  return "\"" + esc + "\"";
}

std::string unitText(const std::string& exe) {
  // The service runs route, netsh and powershell by name; under systemd the
  // PATH is systemd's own, so the stand-ins must come first explicitly.
  const std::string path = winnetDir() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "# {}\n"
      "After=network.target\n"
      "\n"
      "[Service]\n"
      "{}\n"
      "{}\n"
      "Type=notify\n"
      "Environment={}\n"
      "ExecStart={}\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      kServiceDisplayName, kServiceDescription, kRestartLines[0], kRestartLines[1], environmentWord("PATH=" + path),
      execWord(exe));
}

base::Status systemctl(const std::vector<std::string>& args) {
  auto out = base::SystemRunner().Collected("systemctl", args);
  if (out.status) return {};
  std::string what = out.output;
  while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) what.pop_back();
  std::string text = fmt::format("systemctl {}: {}", args.front(), out.status.error().message());
  if (!what.empty()) text += " (" + what + ")";
  return base::Fail(text);
}

// The service manager is there to talk to: its unit folder exists.
base::Status connectManager() {
  std::error_code ec;
  if (!fs::is_directory(unitDir(), ec)) return base::Fail(fmt::format("{}: no such folder", unitDir()));
  return {};
}

base::Status openService() {
  std::error_code ec;
  if (!fs::exists(unitPath(), ec)) {
    return base::Fail(fmt::format("the service {} is not installed ({} not found)", kServiceName, unitPath()));
  }
  return {};
}

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

base::Status writeNewFile(const std::string& path, const std::string& text, bool exclusive) {
  std::FILE* f = std::fopen(path.c_str(), exclusive ? "wx" : "w");
  if (f == nullptr) {
    if (errno == EEXIST) return base::Fail(fmt::format("the service {} already exists ({})", kServiceName, path));
    return base::Fail(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) return base::Fail(fmt::format("cannot write {}", path));
  return {};
}

void sdNotify(const std::string& msg) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(path);
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract name
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::sendto(fd, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  ::close(fd);
}

void reportStatus(const ServiceStatus& s) {
  switch (s.State) {
    case SvcState::StartPending: sdNotify("STATUS=starting"); break;
    case SvcState::Running: sdNotify("READY=1\nSTATUS=running"); break;
    case SvcState::StopPending: sdNotify("STOPPING=1\nSTATUS=stopping"); break;
    case SvcState::Stopped: sdNotify("STATUS=stopped"); break;
  }
}

class RequestQueue final : public ControlRequests {
 public:
  std::optional<ChangeRequest> Next() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || ended_; });
    if (q_.empty()) return std::nullopt;
    ChangeRequest r = q_.front();
    q_.pop_front();
    return r;
  }
  void Put(ChangeRequest r) {
    std::lock_guard lock(mu_);
    q_.push_back(r);
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> q_;  // guarded by mu_
  bool ended_ = false;           // guarded by mu_
};

class Syslog final : public EventLog {
 public:
  explicit Syslog(std::string_view source) : ident_(source) { ::openlog(ident_.c_str(), LOG_PID, LOG_DAEMON); }
  ~Syslog() override { ::closelog(); }
  // The event id has no place in syslog; the text says it all.
  void Info(uint32_t, std::string_view text) override { write(LOG_INFO, text); }
  void Warning(uint32_t, std::string_view text) override { write(LOG_WARNING, text); }
  void Error(uint32_t, std::string_view text) override { write(LOG_ERR, text); }

 private:
  static void write(int prio, std::string_view text) {
    ::syslog(prio, "%.*s", static_cast<int>(text.size()), text.data());
  }
  const std::string ident_;  // openlog keeps the pointer
};

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

base::Status RunServiceDispatcher(std::string_view name, ServiceHandler& handler) {
  const char* notify = std::getenv("NOTIFY_SOCKET");
  if (notify == nullptr || notify[0] == '\0') {
    return base::Fail("the process was not started by the service manager (NOTIFY_SOCKET is not set)");
  }
  RequestQueue requests;
  StopSignals signals;
  // systemd stops a service with SIGTERM, at a stop and at shutdown alike.
  std::jthread feeder([&] {
    while (signals.Wait()) {
      requests.Put(ChangeRequest{.Cmd = kControlStop});
    }
    requests.End();
  });
  ExecuteResult result;
  std::jthread exec([&] { result = handler.Execute({std::string(name)}, requests, reportStatus); });
  exec.join();
  signals.Cancel();
  feeder.join();
  reportStatus(ServiceStatus{.State = SvcState::Stopped, .ExitCode = result.exitCode});
  return {};
}

base::Status installService() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(fmt::format("cannot find the program's path: {}", ec.message()));
  if (auto st = connectManager(); !st) return base::Fail(base::Error::Wrap("connect SCM", st.error()));
  const std::string path = unitPath();
  if (auto st = writeNewFile(path, unitText(exe.string()), true); !st) {
    return base::Fail(base::Error::Wrap("create service", st.error()));
  }
  // Started automatically at boot; not started now.
  base::Status st = systemctl({"daemon-reload"});
  if (st) st = systemctl({"enable", std::string(kServiceName)});
  if (!st) {
    fs::remove(path, ec);
    systemctl({"daemon-reload"});
    return base::Fail(base::Error::Wrap("create service", st.error()));
  }
  return {};
}

base::Status uninstallService() {
  if (auto st = connectManager(); !st) return base::Fail(base::Error::Wrap("connect SCM", st.error()));
  if (auto st = openService(); !st) return base::Fail(base::Error::Wrap("open service", st.error()));
  // A service that is not running is no obstacle.
  (void)systemctl({"stop", std::string(kServiceName)});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  (void)systemctl({"disable", std::string(kServiceName)});
  std::error_code ec;
  if (!fs::remove(unitPath(), ec) || ec) {
    return base::Fail(base::Error::Wrap(
        "delete service", base::Error::New(fmt::format("cannot remove {}: {}", unitPath(), ec.message()))));
  }
  (void)systemctl({"daemon-reload"});
  return {};
}

base::Status controlService(std::string_view verb) {
  if (auto st = connectManager(); !st) return st;
  if (auto st = openService(); !st) return st;
  const std::string svc(kServiceName);
  if (verb == "start") return systemctl({"start", "--no-block", svc});
  if (verb == "stop") {
    // systemctl stops an inactive unit without complaint; the service
    // manager's answer to stopping a service that is not running is an
    // error.
    if (!systemctl({"is-active", "--quiet", svc})) return base::Fail("the service has not been started");
    return systemctl({"stop", "--no-block", svc});
  }
  return base::Fail(fmt::format("unknown control: {}", verb));
}

void applyRecoveryActions() {
  if (auto st = connectManager(); !st) {
    base::Logf("[vantelsvc] recovery: connect SCM: {}", st.error());
    return;
  }
  if (auto st = openService(); !st) {
    base::Logf("[vantelsvc] recovery: open service: {}", st.error());
    return;
  }
  auto text = readFile(unitPath());
  if (!text) {
    base::Logf("[vantelsvc] recovery: set actions: {}", text.error());
    return;
  }
  // Our restart lines come first in [Service]; other Restart settings go.
  std::istringstream in(*text);
  std::string out, line;
  bool inService = false, found = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == '[') inService = line == "[Service]";
    if (inService && (line.starts_with("Restart=") || line.starts_with("RestartSec="))) continue;
    out += line + "\n";
    if (line == "[Service]") {
      found = true;
      for (auto l : kRestartLines) out += fmt::format("{}\n", l);
    }
  }
  if (!found) {
    base::Logf("[vantelsvc] recovery: set actions: {} has no [Service] section", unitPath());
    return;
  }
  if (out == *text) return;
  auto st = writeNewFile(unitPath(), out, false);
  if (st) st = systemctl({"daemon-reload"});
  if (!st) base::Logf("[vantelsvc] recovery: set actions: {}", st.error());
}

base::Result<std::unique_ptr<EventLog>> OpenEventLog(std::string_view source) {
  return std::unique_ptr<EventLog>(new Syslog(source));
}

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void StopSignals::Block() {
  const sigset_t set = stopSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals() {
  const sigset_t set = stopSet();
  sigFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
}

StopSignals::~StopSignals() {
  if (sigFd_ >= 0) ::close(sigFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::optional<std::string> StopSignals::Wait() {
  for (;;) {
    pollfd p[2] = {{sigFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (p[1].revents != 0) return std::nullopt;
    signalfd_siginfo info{};
    if (::read(sigFd_, &info, sizeof info) != sizeof info) continue;
    return info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM";
  }
}

void StopSignals::Cancel() {
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

}  // namespace platform
