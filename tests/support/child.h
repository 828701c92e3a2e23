// A child program for cross-program tests: started with an argument list,
// its standard output read line by line, killed and reaped on destruction.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class Child {
 public:
  // stderrPath: where the child's standard error goes ("" = inherited).
  // withStdin: give it a pipe for standard input (WriteLine), else none.
  Child(const std::vector<std::string>& argv, const std::string& stderrPath = "", bool withStdin = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // The next line of standard output, without its line feed; nullopt at end
  // of output or when the time runs out.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Writes text and a line feed to the child's standard input.
  bool WriteLine(const std::string& text);
  // Sends a signal (SIGTERM by default).
  void Signal(int sig = 15);
  int pid() const { return pid_; }
  void Kill();

 private:
  int pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buf_;
};

// A new private folder under the system's temporary folder, removed with
// everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The text value of "key" in a one-line JSON object such as the reference
// server's start line ({"listen":"...","pubkey":"..."}); empty when absent.
std::string JsonField(const std::string& line, const std::string& key);

// Runs a command to its end; true when it exited 0.
bool Run(const std::vector<std::string>& argv);

// build/bin and the source root of the build under test (VANTEL_BIN_DIR and
// VANTEL_SOURCE_DIR in the environment override them).
std::string BinDir();
std::string SourceDir();

}  // namespace testsupport
