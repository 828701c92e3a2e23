// The dial of a test build of vantelsvc (the real main with this dial in
// place of the tunnel): an endpoint "fail:TEXT" fails with TEXT; any other
// succeeds at once with session "fake-session", which runs until closed
// and logs its teardown, standing in for routes, DNS and adapter.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "service/tunnel/session_seam.h"

namespace service {
namespace {

class Session final : public ActiveSession {
 public:
  void closeNet() override {
    std::lock_guard lock(mu_);
    if (done_) return;
    base::LogLine("[vantelsvc] test session: teardown done");
    done_ = true;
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

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
};

}  // namespace

DialFunc SystemDial() {
  return [](const ConnectParams& p, std::stop_token) -> base::Result<DialResult> {
    if (p.ServerEndpoint.starts_with("fail:")) return base::Fail(p.ServerEndpoint.substr(5));
    return DialResult{std::make_shared<Session>(), "fake-session"};
  };
}

}  // namespace service
