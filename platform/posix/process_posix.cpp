// The process runner on POSIX: posix_spawnp with an argument vector (the
// program is looked up on PATH like execvp; no shell is involved), output
// read through a pipe, the exit status turned into an error.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/gotext.h"
#include "base/process.h"

extern char** environ;

namespace base {
namespace {

// Sole owner of a descriptor, with -1 for none; copying is off so that none is closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// posix_spawn's attribute and file-action objects, released on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Callers see this text as the error: a plain exit with code 3 gives "exit status 3", and death by
// a signal gives "signal: " with its name, or its number if it has no name.
std::string ExitText(int wstatus) {
  if (WIFEXITED(wstatus)) return fmt::format("exit status {}", WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) {
    const char* name = strsignal(WTERMSIG(wstatus));
    return fmt::format("signal: {}", name ? name : std::to_string(WTERMSIG(wstatus)));
  }
  return fmt::format("wait status {}", wstatus);
}

// Blocks until the child ends and reaps it, so it may be called once for each pid. Exit code 0
// alone counts as success.
Status WaitChild(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return Fail(fmt::format("wait: {}", std::strerror(errno)));
  }
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return {};
  return Fail(ExitText(wstatus));
}

class PosixRunner final : public ProcessRunner {
 public:
  RunOutput Run(RunMode mode, const std::string& program, const std::vector<std::string>& args) override {
    RunOutput out;
    if (program.empty()) {
      out.status = Fail("exec: no command");
      return out;
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const bool capture = mode == RunMode::kCollected || mode == RunMode::kStdoutOnly;
    int p[2] = {-1, -1};
    // Close-on-exec keeps the pipe out of children that other threads start meanwhile; one holding
    // the write end would delay the end of output. The copies made by dup2 lack the flag, so this
    // child keeps its own.
    if (capture && ::pipe2(p, O_CLOEXEC) != 0) {
      out.status = Fail(fmt::format("pipe: {}", std::strerror(errno)));
      return out;
    }
    Fd read_end(p[0]), write_end(p[1]);

    SpawnSetup s;
    posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (capture) {
      posix_spawn_file_actions_adddup2(&s.actions, write_end.get(), STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&s.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // Both streams share one pipe here, so their text arrives in the order it was written.
    if (mode == RunMode::kCollected) {
      posix_spawn_file_actions_adddup2(&s.actions, write_end.get(), STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&s.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // The child starts with default signal handling and nothing blocked,
    // whatever this process's threads have set.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // An ignored signal stays ignored through exec, so a process that has called IgnoreBrokenPipe
    // would pass that on to its children.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    // The mask is inherited too: with SIGTERM blocked, as StopSignals::Block does, the child could
    // not be ended by it.
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setsigdefault(&s.attr, &defaults);
    // Without these flags the mask and the default set above have no effect.
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // The error comes back as the return value; errno is not used.
    const int rc = ::posix_spawnp(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), environ);
    // This process's write end must go before the read loop, or read would never report the end
    // and Run would hang.
    write_end.reset();
    if (rc != 0) {
      if (rc == ENOENT) {
        out.status = Fail(fmt::format("exec: {}: executable file not found in $PATH", Quote(program)));
      } else {
        out.status = Fail(fmt::format("fork/exec {}: {}", program, std::strerror(rc)));
      }
      return out;
    }

    // A detached run reports only whether the start worked; the exit status is dropped. The thread
    // takes pid by value because Run returns at once.
    if (mode == RunMode::kDetached) {
      // Reap it in the background so it leaves no zombie.
      std::thread([pid] { WaitChild(pid); }).detach();
      return out;
    }
    if (capture) {
      char buf[4096];
      for (;;) {
        // The end comes when the last holder of the write end closes it, so a grandchild that kept
        // the output open prolongs this loop.
        const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n > 0) {
          out.output.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          break;
        }
      }
    }
    // Waiting comes after the reading: a child blocked on a full pipe would never exit.
    out.status = WaitChild(pid);
    return out;
  }
};

}  // namespace

ProcessRunner& SystemRunner() {
  static PosixRunner runner;
  return runner;
}

}  // namespace base
