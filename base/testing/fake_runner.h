// Test support: a process runner that records every argument list and hands
// back what the test's responder says. Thread-safe, since some callers run
// commands from a background task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/process.h"

namespace base::testing {

struct RunCall {
  RunMode mode;
  std::string program;
  std::vector<std::string> args;

  // "netsh interface ip ..." with each argument bracketed, so spaces inside
  // one argument stay visible in failure messages: "netsh [interface] [ip]".
  std::string Show() const { return fmt::format("{} [{}]", program, fmt::join(args, "] [")); }
};

class FakeRunner final : public ProcessRunner {
 public:
  using Responder = std::function<RunOutput(const RunCall&)>;

  static RunOutput Ok(std::string output = "") { return RunOutput{std::move(output), {}}; }
  static RunOutput Exit(int code, std::string output = "") {
    return RunOutput{std::move(output), Fail(fmt::format("exit status {}", code))};
  }

  // Every call succeeds with empty output until a responder is set.
  void Respond(Responder r) {
    std::lock_guard lock(mu_);
    responder_ = std::move(r);
  }

  RunOutput Run(RunMode mode, const std::string& program, const std::vector<std::string>& args) override {
    RunCall call{mode, program, args};
    Responder r;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      r = responder_;
    }
    cv_.notify_all();
    RunOutput out = r ? r(call) : Ok();
    if (mode == RunMode::kDetached) out = Ok();
    return out;
  }

  // Forgets the calls made so far.
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  std::vector<RunCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Waits until at least n calls were made or the time is up.
  bool WaitForCalls(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RunCall> calls_;  // guarded by mu_
  Responder responder_;         // guarded by mu_
};

}  // namespace base::testing
