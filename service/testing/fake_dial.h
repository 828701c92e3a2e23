// Test support: a dial that the test steers (it waits until the test says
// how the attempt ends) and a session whose end the test can trigger.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/tunnel/session_seam.h"

namespace service::testing {

class FakeSession final : public ActiveSession {
 public:
  void closeNet() override {
    std::lock_guard lock(mu_);
    ++closeCalls_;
    done_ = true;  // a teardown that finishes at once
    cv_.notify_all();
  }
  void waitDone() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }
  bool waitDoneFor(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done_; });
  }
  // The link ended on its own (server closed, keepalive timeout).
  void EndOnItsOwn() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  int closeCalls() const {
    std::lock_guard lock(mu_);
    return closeCalls_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;   // guarded by mu_
  int closeCalls_ = 0;  // guarded by mu_
};

// Each attempt waits for the test's verdict: Succeed, Fail or Throw. A
// stop request ends the wait as a real dial's rollback would: the attempt
// fails with "connect cancelled" (unless told to ignore stops).
class FakeDial {
 public:
  DialFunc Func() {
    return [this](const ConnectParams& p, std::stop_token stop) -> base::Result<DialResult> {
      std::unique_lock lock(mu_);
      calls_.push_back(p);
      cv_.notify_all();
      if (ignoreStop_) stop = {};
      if (!cv_.wait(lock, stop, [&] { return verdict_.has_value(); })) {
        ++cancelled_;
        cv_.notify_all();
        return base::Fail("connect cancelled");
      }
      Verdict v = std::move(*verdict_);
      verdict_.reset();
      lock.unlock();
      if (v.throwText) throw std::runtime_error(*v.throwText);
      if (v.error) return base::Fail(*v.error);
      return DialResult{v.session, v.sessionID};
    };
  }

  std::shared_ptr<FakeSession> Succeed(std::string sessionID) {
    auto s = std::make_shared<FakeSession>();
    set(Verdict{.session = s, .sessionID = std::move(sessionID)});
    return s;
  }
  void Fail(std::string text) { set(Verdict{.error = std::move(text)}); }
  void Throw(std::string text) { set(Verdict{.throwText = std::move(text)}); }

  // Waits until n attempts have started.
  bool WaitForCalls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }
  std::vector<ConnectParams> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Attempts that ended through a stop request.
  int cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  // A dial that does not answer stop requests (stuck in a system call).
  void IgnoreStop() {
    std::lock_guard lock(mu_);
    ignoreStop_ = true;
  }

 private:
  struct Verdict {
    std::shared_ptr<FakeSession> session;
    std::string sessionID;
    std::optional<std::string> error;
    std::optional<std::string> throwText;
  };
  void set(Verdict v) {
    std::lock_guard lock(mu_);
    verdict_ = std::move(v);
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<ConnectParams> calls_;  // guarded by mu_
  int cancelled_ = 0;                 // guarded by mu_
  bool ignoreStop_ = false;           // guarded by mu_
  std::optional<Verdict> verdict_;    // guarded by mu_
};

}  // namespace service::testing
