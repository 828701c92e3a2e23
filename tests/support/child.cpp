/*
 * Starts child programs for the tests and exchanges lines with them over pipes, next to small
 * helpers for folders, paths and one-off commands. A Child is spawned with its standard output on
 * a pipe; ReadLine gathers that output in buf_ and hands it out by line, WriteLine feeds the
 * optional input pipe, and the destructor kills and reaps. A failed spawn throws nothing and
 * leaves pid_ at -1, so started() has to be checked first.
 */
#include "tests/support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace testsupport {
namespace {

// The pointers borrow the strings in argv, so argv must outlive the result; the closing null is
// what ends the list for exec.
std::vector<char*> cargv(const std::vector<std::string>& argv) {
  std::vector<char*> v;
  for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::string& stderrPath, bool withStdin) {
  // A child that has gone must not take the test down with SIGPIPE.
  static const bool ignoreSigpipe = (signal(SIGPIPE, SIG_IGN), true);
  (void)ignoreSigpipe;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  int infds[2] = {-1, -1};
  if (withStdin && pipe2(infds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (withStdin) posix_spawn_file_actions_adddup2(&fa, infds[0], 0);
  if (!stderrPath.empty()) posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The test process ignores SIGPIPE, and an ignored signal stays ignored
  // across exec: give the child the default, as a shell or the service
  // manager would, so a program that forgets about SIGPIPE dies here too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  auto v = cargv(argv);
  pid_t pid = -1;
  if (posix_spawnp(&pid, v[0], &fa, &attr, v.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copy of the write end, or ReadLine would never see the end of output
  // after the child has gone.
  close(fds[1]);
  if (withStdin) {
    close(infds[0]);
    in_ = infds[1];
  }
  pid_ = pid;
  out_ = fds[0];
}

bool Child::WriteLine(const std::string& text) {
  const std::string line = text + "\n";
  return in_ >= 0 && write(in_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

void Child::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

Child::~Child() {
  Kill();
  if (out_ >= 0) close(out_);
  if (in_ >= 0) close(in_);
}

void Child::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looked at before the clock, so a line already in buf_ is returned even when no time is left.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[512];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    // End of output: an unfinished last line without a line feed is not returned.
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vantel-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

// Matches only when the colon is directly between the quotes: for {"listen":"a","pubkey":"b"} and
// pubkey it finds "pubkey":" and takes the text up to the next quote, b.
std::string JsonField(const std::string& line, const std::string& key) {
  const std::string k = "\"" + key + "\":\"";
  const size_t at = line.find(k);
  if (at == std::string::npos) return "";
  const size_t start = at + k.size();
  return line.substr(start, line.find('"', start) - start);
}

bool Run(const std::vector<std::string>& argv) {
  auto v = cargv(argv);
  pid_t pid;
  if (posix_spawnp(&pid, v[0], nullptr, nullptr, v.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  // A command ended by a signal counts as failed, like one that exits with another code.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string BinDir() {
  const char* d = std::getenv("VANTEL_BIN_DIR");
  return d != nullptr ? d : VANTEL_BIN_DIR;
}

std::string SourceDir() {
  const char* d = std::getenv("VANTEL_SOURCE_DIR");
  return d != nullptr ? d : VANTEL_SOURCE_DIR;
}

}  // namespace testsupport
