/*
 * Builds a private X11 desktop for window tests and drives it through command-line tools. Start
 * calls Boot, which makes a folder and then starts Xvfb, dbus-daemon and, if asked for, openbox
 * and trayer; the order matters because ChildEnv hands each program the display and bus address
 * known so far. Those long-running programs are Proc objects that write to log files in the
 * folder. Queries and input go through Run, which starts xdotool, xwininfo, xprop or an image tool
 * in the same environment and captures text for the methods to parse. A random marker in that
 * environment lets Stop find processes that outlived their parents.
 */
#include "tests/support/gui_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "base/gotext.h"

extern char** environ;

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The environment variable that marks every process of a session.
constexpr const char* kMarker = "VANTEL_GUI_SESSION";

// The pointers borrow the strings of v, so v must stay alive and unchanged while the result is in
// use; a temporary list would leave them dangling.
std::vector<char*> CArgs(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> EnvList(const Env& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Folds both ways of ending into one number as a shell does: exit code 3 gives 3, death by SIGKILL
// (9) gives 128 + 9 = 137.
int StatusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// A file that can't be opened reads as empty text, which callers take as "process gone" or "no
// lines yet". The stream is copied to its end without asking for a size, since files under /proc
// report a size of 0.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Two digits per byte, high half first: 0xaf adds "af", so 8 bytes give 16 characters.
std::string RandomHex(size_t bytes) {
  std::random_device rd;
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    const unsigned b = rd() & 0xff;
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// One line from fd, waiting at most limit.
base::Result<std::string> ReadLineFrom(int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return base::Fail("no line within " + std::to_string(limit.count()) + " ms");
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which alone decides when
    // to give up.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    // One byte per read, so nothing after the line feed is taken from the descriptor and lost with
    // this call.
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n <= 0) return base::Fail("the program ended before its line");
    if (c == '\n') return line;
    line += c;
  }
}

// Puts a backslash before characters special to a regular expression, so that "a.b" becomes "a\.b"
// and no longer matches "axb".
std::string RegexEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::strchr(".^$|()[]{}*+?\\", c)) out += '\\';
    out += c;
  }
  return out;
}

// Base 0 takes both spellings the tools use: "0x1a" from xwininfo and "26" from xdotool give the
// same window. Text after the number, such as a line feed, is ignored; no digits at all gives
// nullopt.
std::optional<WindowId> ParseWindow(const std::string& text) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (end == text.c_str()) return std::nullopt;
  return v;
}

// The value after "label" on its line of a helper's output.
std::optional<std::string> FieldAfter(const std::string& out, const std::string& label) {
  const size_t at = out.find(label);
  if (at == std::string::npos) return std::nullopt;
  const size_t start = at + label.size();
  size_t end = out.find('\n', start);
  if (end == std::string::npos) end = out.size();
  std::string v = out.substr(start, end - start);
  // When the value is all blanks the search gives npos and the erase clears the whole string, so
  // the label counts as present with an empty value.
  v.erase(0, v.find_first_not_of(" \t"));
  return v;
}

std::string Hex(WindowId w) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", w);
  return buf;
}

}  // namespace

namespace {

// The last lines a program wrote, for an error message.
std::string LogTail(Proc& p) {
  auto lines = p.LogLines();
  std::string out = p.Running() ? "running" : "ended";
  // With 25 lines this starts at index 15 and shows the last ten; with ten or fewer it starts at 0
  // and avoids unsigned wrap-around.
  const size_t from = lines.size() > 10 ? lines.size() - 10 : 0;
  for (size_t i = from; i < lines.size(); ++i) out += "\n  " + lines[i];
  return out;
}

}  // namespace

// --- Proc ---------------------------------------------------------------

base::Result<std::unique_ptr<Proc>> Proc::Start(std::string name, const std::vector<std::string>& argv,
                                                const Env& env, const std::string& log_path, int pass_fd) {
  // A program that has gone must not take the test down with SIGPIPE.
  static const bool ignore_sigpipe = (signal(SIGPIPE, SIG_IGN), true);
  (void)ignore_sigpipe;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order they are added. Input comes from /dev/null, so a program that
  // reads it sees end of file and can't wait on the test's terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Has to follow the opening of descriptor 1: standard error becomes a copy of it, and both
  // streams land in the log in the order written.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // The copy on 3 does not carry the close-on-exec flag of pass_fd, so it survives into the
  // program while the original closes at exec.
  if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&fa, pass_fd, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, so that a last kill reaches what it started.
  posix_spawnattr_setpgroup(&attr, 0);
  // The test may have blocked or ignored signals; the program starts clean.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags posix_spawn ignores the group, mask and default signals set above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto args = CArgs(argv);
  // Needs a name of its own, because envp only points into these strings until the spawn is done.
  auto env_list = EnvList(env);
  auto envp = CArgs(env_list);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so the text is made from rc and not from errno.
  if (rc != 0) return base::Fail("start " + argv[0] + ": " + std::strerror(rc));
  return std::unique_ptr<Proc>(new Proc(std::move(name), pid, log_path));
}

Proc::~Proc() {
  if (!status_) Stop(1s);
}

// Reaps the child at most once and keeps the result in status_. After that the pid may belong to
// another process, so the methods here look at status_ before they touch pid_.
std::optional<int> Proc::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int ws = 0;
    const pid_t r = waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
      status_ = StatusOf(ws);
      return status_;
    }
    if (r < 0) {
      status_ = -1;  // not ours any more: nothing to wait for
      return status_;
    }
    // Checked after waitpid, so a limit of 0 still makes one attempt. Running depends on that to
    // notice an ended program without waiting.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool Proc::Running() { return !Wait(0ms).has_value(); }

void Proc::Signal(int sig) {
  // An ended child keeps its pid until Wait reaps it, so while status_ is empty the signal can't
  // hit an unrelated process.
  if (!status_) kill(pid_, sig);
}

// Asks the program alone with SIGTERM, and only after grace kills its whole group. Children of a
// program that ends politely are therefore not touched here; GuiSession::Stop looks for them by
// marker.
int Proc::Stop(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  kill(pid_, SIGTERM);
  if (auto st = Wait(grace)) return *st;
  // Start put the program in a group whose id is its own pid, so the negative pid addresses that
  // group. The plain kill that follows reaches the program even if it has moved to another group.
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  return Wait(10s).value_or(-1);
}

// Returns finished lines only: "a\nb" gives just "a" until b has its line feed, so a waiting test
// never matches half a line. The log is read anew on each call.
std::vector<std::string> Proc::LogLines() const {
  std::vector<std::string> lines;
  const std::string text = ReadFile(log_path_);
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// Gives the index of the first matching line at or after from. The log is only appended to, so
// indexes stay valid, and passing the found index plus one waits for the next occurrence.
std::optional<size_t> Proc::WaitForLog(const std::string& text, std::chrono::milliseconds limit, size_t from) const {
  std::optional<size_t> found;
  WaitUntil(
      [&] {
        auto lines = LogLines();
        for (size_t i = from; i < lines.size(); ++i) {
          if (lines[i].find(text) != std::string::npos) {
            found = i;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

// --- helpers ------------------------------------------------------------

base::Result<RunOutput> RunCapture(const std::vector<std::string>& argv, const Env& env,
                                   std::chrono::milliseconds limit) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return base::Fail(std::string("pipe: ") + std::strerror(errno));
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return base::Fail(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  auto args = CArgs(argv);
  auto env_list = EnvList(env);
  auto envp = CArgs(env_list);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // Both write ends must be closed here, or the reads below would never reach end of file.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return base::Fail("run " + argv[0] + ": " + std::strerror(rc));
  }
  RunOutput result;
  const auto deadline = Clock::now() + limit;
  bool timed_out = false;
  // Both pipes are drained together. Reading one to its end first could hang, with the program
  // blocked on a full pipe that nobody reads.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  // Ends when both pipes reach end of file, not when the program exits, so a background process
  // that inherited them holds this loop until the limit.
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors and reports no events for them, so the finished pipe
        // drops out while the other is still read.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  // Comes before waitpid, which would otherwise go on waiting for a program that has overrun its
  // limit.
  if (timed_out) kill(pid, SIGKILL);
  int ws = 0;
  waitpid(pid, &ws, 0);
  // Output gathered before a timeout is dropped; the caller gets only the error.
  if (timed_out) return base::Fail(argv[0] + " did not end within " + std::to_string(limit.count()) + " ms");
  result.status = StatusOf(ws);
  return result;
}

namespace {

// Reads one process from /proc. It may end at any moment between the listing and these reads, so a
// missing or short stat is an ordinary nullopt.
std::optional<ProcInfo> ReadProc(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string stat = ReadFile(dir + "/stat");
  // pid (comm) state ppid ...; comm may hold spaces and parentheses.
  const size_t open = stat.find('(');
  // Searching from the end copes with a name that holds parentheses: in "42 (a) b) S 7" the name
  // is "a) b", the state S is at close + 2 and the parent 7 at close + 4.
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) return std::nullopt;
  const char state = stat[close + 2];
  // A zombie has ended and only waits to be reaped, so it does not count as a running process.
  if (state == 'Z' || state == 'X') return std::nullopt;
  ProcInfo info;
  info.pid = pid;
  info.name = stat.substr(open + 1, close - open - 1);
  info.ppid = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
  // Arguments are separated by null bytes, so "sleep\0300\0" becomes "sleep 300" once the nulls
  // are blanks and the last one is trimmed.
  std::string cmd = ReadFile(dir + "/cmdline");
  for (char& c : cmd) {
    if (c == '\0') c = ' ';
  }
  while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
  info.cmdline = cmd;
  return info;
}

// Walks /proc and returns the processes that keep accepts. It is no snapshot: processes may come
// and go during the walk.
template <typename F>
std::vector<ProcInfo> ListProcesses(F keep) {
  std::vector<ProcInfo> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Only names that are numbers to the last character are processes; "self" or "meminfo" fail
    // here. The test process leaves itself out.
    if (*end != '\0' || pid <= 0 || pid == getpid()) continue;
    auto info = ReadProc(static_cast<pid_t>(pid));
    if (info && keep(*info)) out.push_back(*info);
  }
  closedir(d);
  return out;
}

}  // namespace

// Finds processes by the environment they were started with, which children inherit. That still
// works after a process has changed its session or group or lost its parent. An environment that
// can't be read is empty and doesn't match.
std::vector<ProcInfo> ProcessesWithEnv(const std::string& name, const std::string& value) {
  const std::string want = name + "=" + value;
  return ListProcesses([&](const ProcInfo& p) {
    const std::string env = ReadFile("/proc/" + std::to_string(p.pid) + "/environ");
    size_t start = 0;
    while (start < env.size()) {
      size_t end = env.find('\0', start);
      if (end == std::string::npos) end = env.size();
      // Compares the whole entry, so a wanted "X=ab" matches neither "X=abc" nor "AX=ab".
      if (env.compare(start, end - start, want) == 0) return true;
      start = end + 1;
    }
    return false;
  });
}

// Direct children only; grandchildren have another parent.
std::vector<ProcInfo> ChildrenOf(pid_t pid) {
  return ListProcesses([&](const ProcInfo& p) { return p.ppid == pid; });
}

base::Result<Memory> MemoryOf(pid_t pid) {
  const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
  auto kib = [&](const std::string& key) -> std::optional<long> {
    // The leading line feed and the colon pin the key to a whole field name, so "Pss" can't match
    // "Pss_Anon:". The offset of key.size() + 2 skips those two characters, and atol then passes
    // the blanks and stops before the unit.
    const size_t at = text.find("\n" + key + ":");
    if (at == std::string::npos) return std::nullopt;
    return std::atol(text.c_str() + at + key.size() + 2);
  };
  auto rss = kib("Rss");
  auto pss = kib("Pss");
  if (!rss || !pss) return base::Fail("no memory figures for process " + std::to_string(pid));
  return Memory{*rss, *pss};
}

std::string ArtefactDir() {
  const char* env = std::getenv("VANTEL_ARTEFACT_DIR");
  // An empty variable counts as unset, so the built-in folder is used then.
  std::string dir = env && *env ? env : VANTEL_ARTEFACT_DIR;
  std::error_code ec;
  // A failure is not reported here; it shows up when a caller writes into the folder.
  std::filesystem::create_directories(dir, ec);
  return dir;
}

// Binds to port 0 on loopback, which makes the kernel choose a free port, and reads the choice
// back. The socket is closed before returning, so the port is not reserved and should be used
// soon. Returns 0 on failure.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

// Tests cond before the clock, so it runs at least once, even with a limit of 0, and once more
// after the last sleep. A slow cond is not interrupted and can push the wait past limit.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// --- GuiSession -----------------------------------------------------------

base::Result<std::unique_ptr<GuiSession>> GuiSession::Start(GuiSessionOptions options) {
  std::unique_ptr<GuiSession> s(new GuiSession());
  if (auto st = s->Boot(options); !st) {
    // A failed Boot may leave programs running, so they are stopped before the error is returned,
    // and stragglers are counted in its text.
    auto left = s->Stop();
    std::string text = st.error().message();
    if (!left.empty()) text += " (and " + std::to_string(left.size()) + " processes stayed)";
    return base::Fail(text);
  }
  return s;
}

base::Status GuiSession::Boot(const GuiSessionOptions& options) {
  // Set before the first spawn, because ChildEnv copies it into each environment and Processes
  // finds nothing without it.
  marker_ = RandomHex(8);
  std::string tmpl = (std::filesystem::temp_directory_path() / "vantel-gui-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return base::Fail(std::string("session folder: ") + std::strerror(errno));
  dir_ = tmpl;
  for (const char* sub : {"/run", "/home", "/config", "/cache", "/data"}) {
    std::filesystem::create_directories(dir_ + sub);
  }
  // The XDG base directory specification wants the runtime folder open to its owner only.
  chmod((dir_ + "/run").c_str(), 0700);

  // Starts a program that writes one line on fd 3 once it is ready, keeps
  // it with the session's programs, and answers that line.
  auto start_reporting = [&](const std::string& name,
                             const std::vector<std::string>& argv) -> base::Result<std::string> {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return base::Fail(std::string("pipe: ") + std::strerror(errno));
    auto p = Proc::Start(name, argv, ChildEnv(), dir_ + "/" + name + ".log", fds[1]);
    // With our copy closed, a program that dies before reporting gives end of file at once instead
    // of using up the 15 seconds.
    close(fds[1]);
    if (!p) {
      close(fds[0]);
      return base::Fail(p.error());
    }
    // Stored before waiting for the line, so that if the report fails, Stop still ends the
    // program.
    procs_.push_back(std::move(*p));
    auto line = ReadLineFrom(fds[0], 15s);
    close(fds[0]);
    if (!line) return base::Fail(name + " did not report: " + line.error().message());
    if (line->empty()) return base::Fail(name + " reported an empty line");
    return line;
  };

  // The display: Xvfb picks a free number and writes it when it is ready.
  auto display = start_reporting(
      "Xvfb", {"Xvfb", "-displayfd", "3", "-screen", "0",
               std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24", "-nolisten", "tcp",
               "-noreset"});
  if (!display) return base::Fail(display.error());
  // Xvfb reports the bare number: 99 becomes ":99". From here on ChildEnv passes this display on,
  // beginning with the bus.
  display_ = ":" + *display;

  // The session bus, in this session's folder.
  auto bus = start_reporting("dbus-daemon", {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                             "--print-address=3", "--address=unix:dir=" + dir_ + "/run"});
  if (!bus) return base::Fail(bus.error());
  bus_address_ = *bus;

  if (options.window_manager) {
    // Ready once it runs its start-up command, which it does after it has
    // taken over the screen; a window mapped before then may be lost.
    const std::string ready = dir_ + "/openbox.ready";
    auto wm = Spawn("openbox", {"openbox", "--sm-disable", "--startup", "touch " + ready});
    if (!wm) return base::Fail(wm.error());
    // The file appears when openbox runs the touch command given above; polling for it needs no
    // other channel to the program.
    const bool up = WaitUntil([&] { return std::filesystem::exists(ready); }, 15s);
    if (!up) return base::Fail("openbox did not start: " + LogTail(**wm));
  }

  if (options.tray) {
    auto tray = Spawn("trayer", {"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                 std::to_string(kTrayWidth), "--heighttype", "pixel", "--height",
                                 std::to_string(kTrayHeight), "--expand", "false", "--SetDockType", "true",
                                 "--SetPartialStrut", "false", "--transparent", "false", "--tint", "0x404040"});
    if (!tray) return base::Fail(tray.error());
    // Ready once it holds the tray selection of screen 0.
    const bool up = WaitUntil([&] { return FindTrayPanel().has_value(); }, 15s);
    if (!up) {
      // Only for the error message: the lines of the window tree that mention trayer show whether
      // it made windows that FindTrayPanel didn't accept.
      std::string seen;
      if (auto tree = Run({"xwininfo", "-root", "-tree"})) {
        std::istringstream lines(tree->out);
        for (std::string l; std::getline(lines, l);) {
          if (l.find("trayer") != std::string::npos) seen += "\n  " + l;
        }
      }
      return base::Fail("trayer did not start: " + LogTail(**tray) + "; its windows:" + seen);
    }
  }
  return {};
}

GuiSession::~GuiSession() {
  if (!stopped_) Stop();
}

// Builds the environment in layers: the test's own, minus desktop and language variables, then the
// session's values, then extra. Later layers win, so extra can override anything set here.
Env GuiSession::ChildEnv(const Env& extra) const {
  Env env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    // Splits at the first equals sign, so "A=b=c" gives A the value "b=c".
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  // Nothing of the test's own desktop or language reaches the session.
  for (const char* drop : {"WAYLAND_DISPLAY", "XAUTHORITY", "LC_ALL", "LC_MESSAGES", "LANGUAGE", "SESSION_MANAGER",
                           "DESKTOP_SESSION", "XDG_CURRENT_DESKTOP", "GTK_MODULES"}) {
    env.erase(drop);
  }
  env[kMarker] = marker_;
  if (!display_.empty()) env["DISPLAY"] = display_;
  if (!bus_address_.empty()) {
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  } else {
    // Until the session's bus is up, an inherited address would lead to the bus of the desktop the
    // test runs on.
    env.erase("DBUS_SESSION_BUS_ADDRESS");
  }
  env["XDG_RUNTIME_DIR"] = dir_ + "/run";
  env["HOME"] = dir_ + "/home";
  env["XDG_CONFIG_HOME"] = dir_ + "/config";
  env["XDG_CACHE_HOME"] = dir_ + "/cache";
  env["XDG_DATA_HOME"] = dir_ + "/data";
  env["LANG"] = "C.UTF-8";
  // No accessibility bus and no settings daemon: neither is under test, and
  // both would be started through the session bus.
  env["NO_AT_BRIDGE"] = "1";
  env["GSETTINGS_BACKEND"] = "memory";
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

base::Result<Proc*> GuiSession::Spawn(const std::string& name, const std::vector<std::string>& argv,
                                      const Env& extra) {
  // The log is named after the program and opened for appending, so two programs with the same
  // name share one log and the second one's LogLines includes the first one's lines.
  auto p = Proc::Start(name, argv, ChildEnv(extra), dir_ + "/" + name + ".log");
  if (!p) return base::Fail(p.error());
  procs_.push_back(std::move(*p));
  // The vector holds owning pointers, so this address survives later growth. It is valid until
  // Stop clears procs_.
  return procs_.back().get();
}

// An error means the command could not start or overran its limit. A command that ran and failed
// is still a result, so callers look at status themselves.
base::Result<RunOutput> GuiSession::Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) const {
  return RunCapture(argv, ChildEnv(), limit);
}

std::vector<ProcInfo> GuiSession::Processes() const {
  if (marker_.empty()) return {};
  return ProcessesWithEnv(kMarker, marker_);
}

std::vector<ProcInfo> GuiSession::Stop() {
  stopped_ = true;
  // Last started, first stopped: programs end while the bus and display they are connected to
  // still run.
  for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) (*it)->Stop();
  // What the programs started themselves ends with them; give it a moment.
  std::vector<ProcInfo> left;
  WaitUntil(
      [&] {
        // Replaced on each try, so after the wait it holds just those that outlasted the 3
        // seconds.
        left = Processes();
        return left.empty();
      },
      3s);
  // They are killed but still returned, so a test can report what a program left behind.
  for (const auto& p : left) kill(p.pid, SIGKILL);
  // Pointers from Spawn end here, and the logs go with the folder below; read them before calling
  // Stop.
  procs_.clear();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  return left;
}

// Lists windows by exact name, exact class or both, leaving out those embedded in the tray. An
// empty argument means that field is not checked; with both given, the class drives the search.
std::vector<WindowId> GuiSession::FindWindows(const std::string& name, const std::string& wm_class,
                                              bool only_visible) const {
  // xdotool matches one pattern per search: search by one field, then
  // check the name of each window found.
  std::vector<std::string> argv = {"xdotool", "search"};
  if (only_visible) argv.push_back("--onlyvisible");
  if (!wm_class.empty()) {
    argv.push_back("--classname");
    argv.push_back("^" + RegexEscape(wm_class) + "$");
  } else {
    argv.push_back("--name");
    argv.push_back("^" + RegexEscape(name) + "$");
  }
  std::vector<WindowId> out;
  // The exit status is not looked at: a search without output simply gives an empty list.
  auto r = Run(argv);
  if (!r) return out;
  // A tray icon is a window of its program too, but it lives inside the
  // tray host: not one of the program's windows on the screen.
  std::vector<WindowId> in_tray;
  if (auto panel = FindTrayPanel()) {
    if (auto tree = Run({"xwininfo", "-id", Hex(*panel), "-tree"})) {
      // Takes only indented lines that begin with a window id, which passes over the heading and
      // the root and parent lines. The panel itself is not listed as its own child, so it can
      // still be found.
      static const std::regex child(R"(^\s+(0x[0-9a-f]+) )");
      std::istringstream tl(tree->out);
      for (std::string l; std::getline(tl, l);) {
        std::smatch m;
        if (std::regex_search(l, m, child)) {
          if (auto c = ParseWindow(m[1])) in_tray.push_back(*c);
        }
      }
    }
  }
  std::istringstream lines(r->out);
  for (std::string line; std::getline(lines, line);) {
    auto w = ParseWindow(line);
    if (!w) continue;
    if (std::find(in_tray.begin(), in_tray.end(), *w) != in_tray.end()) continue;
    if (!name.empty() && !wm_class.empty()) {
      // The search went by class only, so the name is compared here, including the line feed
      // xdotool adds. A window that closed meanwhile fails the query and is skipped.
      auto n = Run({"xdotool", "getwindowname", std::to_string(*w)});
      if (!n || n->status != 0 || n->out != name + "\n") continue;
    }
    out.push_back(*w);
  }
  return out;
}

// Waits for exactly one match. Two matches keep it waiting just as none does, and the error then
// tells how many the last search found.
base::Result<WindowId> GuiSession::WaitForWindow(const std::string& name, const std::string& wm_class,
                                                 bool only_visible, std::chrono::milliseconds limit) const {
  std::vector<WindowId> found;
  WaitUntil(
      [&] {
        found = FindWindows(name, wm_class, only_visible);
        return found.size() == 1;
      },
      limit);
  if (found.size() != 1) {
    return base::Fail("expected one window named " + name + " of class " + wm_class + ", found " +
                      std::to_string(found.size()));
  }
  return found[0];
}

base::Result<Geometry> GuiSession::GetGeometry(WindowId w) const {
  auto r = Run({"xwininfo", "-id", Hex(w)});
  if (!r) return base::Fail(r.error());
  if (r->status != 0) return base::Fail("xwininfo: " + r->err);
  Geometry g;
  // A label that is missing from the output reads as 0. Labels are case-sensitive, so "Width:"
  // does not match "Border width:".
  auto num = [&](const std::string& label) { return std::atoi(FieldAfter(r->out, label).value_or("0").c_str()); };
  // The absolute position is measured from the screen's corner, the same coordinates Click and
  // Screenshot take.
  g.x = num("Absolute upper-left X:");
  g.y = num("Absolute upper-left Y:");
  g.width = num("Width:");
  g.height = num("Height:");
  g.map_state = FieldAfter(r->out, "Map State:").value_or("");
  return g;
}

base::Result<SizeHints> GuiSession::NormalHints(WindowId w) const {
  auto r = Run({"xprop", "-id", Hex(w), "WM_NORMAL_HINTS"});
  if (!r) return base::Fail(r.error());
  if (r->status != 0) return base::Fail("xprop: " + r->err);
  SizeHints h;
  auto size = [&](const std::string& label) -> std::optional<std::pair<int, int>> {
    auto v = FieldAfter(r->out, label);
    int a = 0, b = 0;
    // "200 by 100" gives {200, 100}. A window without that hint has no such line and keeps
    // nullopt, which differs from a size of 0.
    if (!v || std::sscanf(v->c_str(), "%d by %d", &a, &b) != 2) return std::nullopt;
    return std::pair{a, b};
  };
  h.min = size("program specified minimum size:");
  h.max = size("program specified maximum size:");
  return h;
}

base::Result<std::string> GuiSession::WmState(WindowId w) const {
  auto r = Run({"xprop", "-id", Hex(w), "WM_STATE"});
  if (!r) return base::Fail(r.error());
  auto v = FieldAfter(r->out, "window state:");
  // A window without the WM_STATE property counts as withdrawn under the ICCCM. One that no longer
  // exists reads the same here.
  return v.value_or("Withdrawn");
}

base::Result<WindowId> GuiSession::FocusWindow() const {
  auto r = Run({"xdotool", "getwindowfocus"});
  if (!r) return base::Fail(r.error());
  auto w = ParseWindow(r->out);
  if (r->status != 0 || !w) return base::Fail("no focus window: " + r->err);
  return *w;
}

// Also false when the focus can't be read, so false alone doesn't prove that another window has
// it.
bool GuiSession::HasFocus(WindowId w) const {
  auto f = FocusWindow();
  return f && *f == w;
}

// Finds the tray host by class and then by name, both of which must be "panel". Boot uses it as
// the sign that trayer is ready, and FindWindows and TrayIcons use it to locate the icons.
std::optional<WindowId> GuiSession::FindTrayPanel() const {
  auto r = Run({"xdotool", "search", "--onlyvisible", "--classname", "^panel$"});
  if (!r) return std::nullopt;
  std::istringstream lines(r->out);
  for (std::string line; std::getline(lines, line);) {
    auto w = ParseWindow(line);
    // A line that doesn't parse gets an empty result in place of a query, so both branches have
    // one type; the test of w below then rejects it.
    auto n = w ? Run({"xdotool", "getwindowname", std::to_string(*w)}) : base::Result<RunOutput>(RunOutput{});
    if (w && n && n->out == "panel\n") return w;
  }
  return std::nullopt;
}

std::vector<WindowId> GuiSession::TrayIcons() const {
  std::vector<WindowId> out;
  auto panel = FindTrayPanel();
  if (!panel) return out;
  const std::vector<WindowId> panels = {*panel};
  // trayer puts one socket per embedded icon straight below its panel;
  // its own helpers there are a pixel wide.
  auto r = Run({"xwininfo", "-id", Hex(panels[0]), "-children"});
  if (!r) return out;
  // Reads a line such as 0x1200007 "app": ("app" "App")  24x24+0+0: group 1 is the id, 2 and 3 the
  // size 24 by 24, 4 and 5 the position.
  static const std::regex line(R"(^\s*(0x[0-9a-f]+) .*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+))");
  std::istringstream lines(r->out);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (!std::regex_search(l, m, line)) continue;
    if (std::stoi(m[2]) <= 1 || std::stoi(m[3]) <= 1) continue;
    auto w = ParseWindow(m[1]);
    if (!w) continue;
    auto g = GetGeometry(*w);
    // A socket that is not shown, or that vanished since the listing, is not counted as an icon.
    if (g && g->viewable()) out.push_back(*w);
  }
  return out;
}

// Looks among the root's direct children, since menus bypass the window manager and are not put
// inside a frame. A window must be override-redirect, visible and typed as a menu.
std::vector<std::pair<WindowId, Geometry>> GuiSession::Menus() const {
  std::vector<std::pair<WindowId, Geometry>> out;
  auto r = Run({"xwininfo", "-root", "-children"});
  if (!r) return out;
  static const std::regex line(R"(^\s*(0x[0-9a-f]+) )");
  std::istringstream lines(r->out);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (!std::regex_search(l, m, line)) continue;
    auto w = ParseWindow(m[1]);
    if (!w) continue;
    auto info = Run({"xwininfo", "-id", Hex(*w)});
    if (!info || info->out.find("Override Redirect State: yes") == std::string::npos ||
        info->out.find("Map State: IsViewable") == std::string::npos) {
      continue;
    }
    // Tooltips are override-redirect too; the window type tells menus apart from them.
    auto type = Run({"xprop", "-id", Hex(*w), "_NET_WM_WINDOW_TYPE"});
    if (!type || (type->out.find("_NET_WM_WINDOW_TYPE_POPUP_MENU") == std::string::npos &&
                  type->out.find("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU") == std::string::npos)) {
      continue;
    }
    // Asked again because the menu may have closed or moved during the queries above.
    auto g = GetGeometry(*w);
    if (g && g->viewable()) out.emplace_back(*w, *g);
  }
  return out;
}

base::Status GuiSession::Click(int x, int y, int button) const {
  // No --sync: it waits for a motion event, and there is none when the
  // pointer is there already. The server takes the two in order anyway.
  auto r = Run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)});
  if (!r) return base::Fail(r.error());
  if (r->status != 0) return base::Fail("xdotool click: " + r->err);
  return {};
}

// No window is named, so the keys go to whichever one has the focus; the caller has to make sure
// of that first.
base::Status GuiSession::KeyToFocus(const std::string& keys) const {
  auto r = Run({"xdotool", "key", keys});
  if (!r) return base::Fail(r.error());
  if (r->status != 0) return base::Fail("xdotool key: " + r->err);
  return {};
}

base::Status GuiSession::Minimize(WindowId w) const {
  // --sync makes xdotool wait for the change to happen, so the caller can check it at once; Run's
  // limit ends a wait that would not finish.
  auto r = Run({"xdotool", "windowminimize", "--sync", Hex(w)});
  if (!r) return base::Fail(r.error());
  if (r->status != 0) return base::Fail("xdotool windowminimize: " + r->err);
  return {};
}

base::Status GuiSession::Activate(WindowId w) const {
  // xdotool asks the window manager to do this, so the session needs one.
  auto r = Run({"xdotool", "windowactivate", "--sync", Hex(w)});
  if (!r) return base::Fail(r.error());
  if (r->status != 0) return base::Fail("xdotool windowactivate: " + r->err);
  return {};
}

base::Result<std::string> GuiSession::Screenshot(const std::string& name, std::optional<Geometry> area) const {
  const std::string path = ArtefactDir() + "/" + name + ".png";
  std::vector<std::string> argv = {"import", "-window", "root"};
  if (area) {
    argv.push_back("-crop");
    // Width, height and offset in ImageMagick's form: 200 by 100 at 10, 20 becomes
    // "200x100+10+20".
    argv.push_back(std::to_string(area->width) + "x" + std::to_string(area->height) + "+" + std::to_string(area->x) +
                   "+" + std::to_string(area->y));
    // Drops the offset that cropping leaves in the image, so two crops from different places
    // compare as plain pictures.
    argv.push_back("+repage");
  }
  argv.push_back(path);
  auto r = Run(argv, std::chrono::seconds(20));
  if (!r) return base::Fail(r.error());
  if (r->status != 0) return base::Fail("import: " + r->err);
  return path;
}

// Counts pixels that differ between two images. Colours within 5% of each other count as equal, so
// slight differences in drawing don't add up.
base::Result<long> GuiSession::DifferingPixels(const std::string& a, const std::string& b) const {
  // compare writes the count to standard error; status 0 alike, 1 differ,
  // 2 failed.
  auto r = Run({"compare", "-metric", "AE", "-fuzz", "5%", a, b, "null:"}, std::chrono::seconds(20));
  if (!r) return base::Fail(r.error());
  if (r->status > 1) return base::Fail("compare: " + r->err);
  char* end = nullptr;
  // Read as a floating-point number because large counts can come in exponent form: "1.2e+06"
  // gives 1200000, where an integer parse would stop at 1.
  const double n = std::strtod(r->err.c_str(), &end);
  if (end == r->err.c_str()) return base::Fail("compare: no count in " + base::Quote(r->err));
  return static_cast<long>(n);
}

}  // namespace testsupport
