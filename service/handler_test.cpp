/*
 * Drives the service handler through a scripted control stream and checks the statuses it reports
 * in return. The fake dispatcher plays both sides of the service manager: the test thread queues
 * requests, while the handler, on a thread of its own, takes them and writes statuses back through
 * the sink. Manager and pipe server are the real classes, with a fake dial beneath them, so a stop
 * runs the real teardown. Statuses are compared as a whole list after the handler thread is
 * joined, which checks their order as well as their values.
 */
#include "service/handler.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "service/testing/fake_dial.h"
#include "service/testing/pipe_client.h"
#include "tests/support/child.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using platform::ServiceStatus;
using platform::SvcState;

// The service manager's side: requests the test feeds, statuses recorded.
class FakeDispatcher final : public platform::ControlRequests {
 public:
  std::optional<platform::ChangeRequest> Next() override {
    // Requests queued before End are still handed out: with one request left and ended_ set, this
    // call returns it and the next returns nullopt.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || ended_; });
    if (q_.empty()) return std::nullopt;
    auto r = q_.front();
    q_.pop_front();
    return r;
  }
  void Send(uint32_t cmd, ServiceStatus current = {}) {
    std::lock_guard lock(mu_);
    q_.push_back({cmd, current});
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  // The sink keeps a pointer to this dispatcher, which must therefore outlive the Execute call
  // using it.
  platform::StatusSink Sink() {
    return [this](const ServiceStatus& s) {
      std::lock_guard lock(mu_);
      statuses_.push_back(s);
    };
  }
  std::vector<ServiceStatus> statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<platform::ChangeRequest> q_;  // guarded by mu_
  bool ended_ = false;                     // guarded by mu_
  std::vector<ServiceStatus> statuses_;    // guarded by mu_
};

const ServiceStatus kStartPending{.State = SvcState::StartPending};
const ServiceStatus kRunning{.State = SvcState::Running, .AcceptsStopShutdown = true};
const ServiceStatus kStopPending{.State = SvcState::StopPending};
const ServiceStatus kStopped{.State = SvcState::Stopped};

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Run blocks until the server is closed, so it needs its own thread.
    runner = std::jthread([this] { srv.Run(events); });
  }
  void TearDown() override {
    // Closing twice is harmless, as Close returns early once quit_ is set. A test without a stop
    // request relies on this call to end Run.
    srv.Close();
    if (runner.joinable()) runner.join();
  }
  // The thread writes into the caller's result, so declare result before the thread and read it
  // after the join.
  std::jthread StartExecute(platform::ExecuteResult& result) {
    return std::jthread([&] { result = handler.Execute({"vantelsvc"}, dispatcher, dispatcher.Sink()); });
  }

  base::testing::LogCapture log;
  testsupport::TempDir dir;
  // Members are destroyed in reverse order: the queue must outlive srv, whose broadcast task reads
  // it until srv's destructor joins that task.
  EventQueue events;
  testing::FakeDial dial;
  Manager mgr{events, dial.Func()};
  IPCServer srv{mgr, IPCServerOptions{.pipePath = dir.path() + "/p.sock"}};
  Handler handler{mgr, srv};
  FakeDispatcher dispatcher;
  std::jthread runner;
};

TEST_F(HandlerTest, StopWhileConnectedTearsDownBeforeReportingStopped) {
  testing::PipeClient client(dir.path() + "/p.sock");
  ASSERT_TRUE(client.ok());
  // Reading this line proves the client is registered, since the server registers it before
  // sending the state; no later broadcast can miss it.
  EXPECT_EQ(client.ReadLine(), R"({"event":"state","state":"disconnected"})");
  ASSERT_TRUE(mgr.Connect(ConnectParams{.ServerEndpoint = "s:1"}));
  ASSERT_TRUE(dial.WaitForCalls(1));
  auto session = dial.Succeed("id");
  EXPECT_EQ(client.ReadLine(), R"({"event":"state","state":"connecting"})");
  EXPECT_EQ(client.ReadLine(), R"({"event":"state","state":"connected","server":"s:1","sessionId":"id"})");

  // Starts with values a clean return must overwrite, so an untouched result would fail the checks
  // below.
  platform::ExecuteResult result{.hasServiceExitCode = true, .exitCode = 99};
  auto exec = StartExecute(result);
  // An interrogate reports the status it came with; unknown codes change nothing.
  dispatcher.Send(platform::kControlInterrogate, kRunning);
  // Falls to the handler's default branch and adds no status.
  dispatcher.Send(200);
  dispatcher.Send(platform::kControlStop);
  // The client hears the end of the session while the stop is pending.
  EXPECT_EQ(client.ReadLine(), R"({"event":"state","state":"disconnected"})");
  exec.join();
  runner.join();  // Close ended the accept loop

  EXPECT_EQ(session->closeCalls(), 1);
  EXPECT_FALSE(result.hasServiceExitCode);
  EXPECT_EQ(result.exitCode, 0u);
  // The second kRunning is the interrogate's echo.
  EXPECT_EQ(dispatcher.statuses(),
            (std::vector<ServiceStatus>{kStartPending, kRunning, kRunning, kStopPending, kStopped}));
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[vantelsvc] service running"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[vantelsvc] received stop/shutdown command"), lines.end());
}

// A shutdown while connecting cancels the attempt and waits for its
// rollback before reporting stopped: nothing the dial changed is left.
TEST_F(HandlerTest, ShutdownWhileConnectingCancelsTheAttemptFirst) {
  ASSERT_TRUE(mgr.Connect(ConnectParams{.ServerEndpoint = "s:1"}));
  // Makes sure the dial is in flight, so the shutdown meets a running attempt.
  ASSERT_TRUE(dial.WaitForCalls(1));
  platform::ExecuteResult result;
  auto exec = StartExecute(result);
  dispatcher.Send(platform::kControlShutdown);
  exec.join();
  EXPECT_EQ(dispatcher.statuses(), (std::vector<ServiceStatus>{kStartPending, kRunning, kStopPending, kStopped}));
  EXPECT_EQ(dial.cancelled(), 1);
  EXPECT_EQ(mgr.State(), "disconnected");
}

TEST_F(HandlerTest, EndOfRequestStreamReturnsWithoutStopping) {
  platform::ExecuteResult result;
  auto exec = StartExecute(result);
  // Next now yields nullopt, so Execute leaves its loop without reporting StopPending or Stopped.
  dispatcher.End();
  exec.join();
  EXPECT_EQ(dispatcher.statuses(), (std::vector<ServiceStatus>{kStartPending, kRunning}));
}

}  // namespace
}  // namespace service
