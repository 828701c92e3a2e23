// The process runner: how the service starts the system's programs (route,
// netsh, powershell, sc.exe). Arguments travel as a list, each item one
// argument, never through a shell. The program is found through the program
// search path.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace base {

enum class RunMode {
  // Standard output and error captured together; fails when the program
  // cannot start or exits with a non-zero status.
  kCollected,
  // Only standard output captured; the same failure rule.
  kStdoutOnly,
  // Run to its end with its output discarded. The outcome is still returned
  // for the few callers that look at the exit status.
  kIgnored,
  // Started and left to run; nothing is waited for or reported.
  kDetached,
};

struct RunOutput {
  std::string output;  // what was captured (also on failure)
  Status status;       // "exit status N", a signal, or the start failure
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual RunOutput Run(RunMode mode, const std::string& program, const std::vector<std::string>& args) = 0;

  RunOutput Collected(const std::string& program, const std::vector<std::string>& args) {
    return Run(RunMode::kCollected, program, args);
  }
  RunOutput StdoutOnly(const std::string& program, const std::vector<std::string>& args) {
    return Run(RunMode::kStdoutOnly, program, args);
  }
  Status Ignored(const std::string& program, const std::vector<std::string>& args) {
    return Run(RunMode::kIgnored, program, args).status;
  }
  void Detached(const std::string& program, const std::vector<std::string>& args) {
    Run(RunMode::kDetached, program, args);
  }
};

// The runner that starts real processes (platform/ supplies it).
ProcessRunner& SystemRunner();

}  // namespace base
