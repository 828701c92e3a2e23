#include "service/manager.h"

#include <atomic>
#include <chrono>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "service/testing/fake_dial.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using testing::FakeDial;

const ConnectParams kParams{.VoucherJWT = "a.b.c", .ServerEndpoint = "vpn.test:443", .ServerPubKey = "key"};

StateEvent Ev(std::string state, std::string server = "", std::string session = "", std::string error = "") {
  return StateEvent{std::move(state), std::move(server), std::move(session), std::move(error)};
}

class ManagerTest : public ::testing::Test {
 protected:
  StateEvent Next() {
    auto e = events.TakeFor(5s);
    EXPECT_TRUE(e.has_value()) << "no event came";
    return e.value_or(StateEvent{"<none>"});
  }
  void ExpectNoEvent() { EXPECT_FALSE(events.TakeFor(100ms).has_value()); }
  // The state after the task has moved it, which is visible a moment after
  // the event that announces it (the state changes first).
  bool WaitState(const std::string& want) {
    for (int i = 0; i < 500; ++i) {
      if (mgr.State() == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  base::testing::LogCapture log;
  EventQueue events;
  FakeDial dial;
  Manager mgr{events, dial.Func()};
};

TEST_F(ManagerTest, ConnectSessionAndDisconnect) {
  EXPECT_EQ(mgr.State(), "disconnected");
  ASSERT_TRUE(mgr.Connect(kParams));
  EXPECT_EQ(mgr.State(), "connecting");
  EXPECT_EQ(Next(), Ev("connecting"));
  ASSERT_TRUE(dial.WaitForCalls(1));
  EXPECT_EQ(dial.calls()[0], kParams);

  auto session = dial.Succeed("sess-9");
  EXPECT_EQ(Next(), Ev("connected", "vpn.test:443", "sess-9"));
  EXPECT_EQ(mgr.State(), "connected");

  mgr.Disconnect();
  EXPECT_EQ(session->closeCalls(), 1);
  EXPECT_EQ(Next(), Ev("disconnected"));
  EXPECT_TRUE(WaitState("disconnected"));
  ExpectNoEvent();

  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[vantelsvc] connected: server=vpn.test:443 session=sess-9"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[vantelsvc] disconnected: server=vpn.test:443"), lines.end());

  // A new attempt can start after the session has ended.
  ASSERT_TRUE(mgr.Connect(kParams));
  EXPECT_EQ(Next(), Ev("connecting"));
  ASSERT_TRUE(dial.WaitForCalls(2));
  dial.Fail("dial vpn.test:443: refused");
  EXPECT_EQ(Next(), Ev("disconnected", "", "", "dial vpn.test:443: refused"));
}

TEST_F(ManagerTest, SecondConnectRefusedWithoutSecondAttempt) {
  ASSERT_TRUE(mgr.Connect(kParams));
  ASSERT_TRUE(dial.WaitForCalls(1));
  auto again = mgr.Connect(kParams);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "already connecting");

  auto session = dial.Succeed("s");
  EXPECT_TRUE(WaitState("connected"));
  auto third = mgr.Connect(kParams);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "already connected");
  EXPECT_EQ(dial.calls().size(), 1u);
  EXPECT_EQ(Next(), Ev("connecting"));
  EXPECT_EQ(Next().State, "connected");
  ExpectNoEvent();  // refusals change nothing
}

TEST_F(ManagerTest, DisconnectWhileConnectingChangesNothing) {
  ASSERT_TRUE(mgr.Connect(kParams));
  ASSERT_TRUE(dial.WaitForCalls(1));
  mgr.Disconnect();  // returns at once: no session yet
  EXPECT_EQ(mgr.State(), "connecting");
  auto session = dial.Succeed("s");
  EXPECT_EQ(Next(), Ev("connecting"));
  EXPECT_EQ(Next(), Ev("connected", "vpn.test:443", "s"));
  EXPECT_EQ(session->closeCalls(), 0);
  EXPECT_EQ(mgr.State(), "connected");
}

TEST_F(ManagerTest, FailedDialGivesExactlyOneEventAndALogLine) {
  ASSERT_TRUE(mgr.Connect(kParams));
  ASSERT_TRUE(dial.WaitForCalls(1));
  dial.Fail("invalid server public key");
  EXPECT_EQ(Next(), Ev("connecting"));
  EXPECT_EQ(Next(), Ev("disconnected", "", "", "invalid server public key"));
  ExpectNoEvent();
  EXPECT_EQ(mgr.State(), "disconnected");
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[vantelsvc] connect failed: invalid server public key"),
            lines.end());
}

TEST_F(ManagerTest, SessionEndingOnItsOwnReportsPlainDisconnected) {
  ASSERT_TRUE(mgr.Connect(kParams));
  ASSERT_TRUE(dial.WaitForCalls(1));
  auto session = dial.Succeed("s");
  EXPECT_EQ(Next().State, "connecting");
  EXPECT_EQ(Next().State, "connected");
  session->EndOnItsOwn();
  EXPECT_EQ(Next(), Ev("disconnected"));
  EXPECT_TRUE(WaitState("disconnected"));
  EXPECT_EQ(session->closeCalls(), 0);
  mgr.Disconnect();  // nothing left to end
  EXPECT_EQ(session->closeCalls(), 0);
}

TEST_F(ManagerTest, ConcurrentDisconnectsAllReturnAfterTheTeardown) {
  ASSERT_TRUE(mgr.Connect(kParams));
  ASSERT_TRUE(dial.WaitForCalls(1));
  auto session = dial.Succeed("s");
  ASSERT_TRUE(WaitState("connected"));
  std::vector<std::jthread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { mgr.Disconnect(); });
  callers.clear();  // joins
  EXPECT_TRUE(session->waitDoneFor(0ms));
  EXPECT_TRUE(WaitState("disconnected"));
}

TEST_F(ManagerTest, FullQueueDropsEventsButStateStaysRight) {
  // Fill the queue with 32 events nobody takes.
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(mgr.Connect(kParams));
    ASSERT_TRUE(dial.WaitForCalls(static_cast<size_t>(i) + 1));
    dial.Fail("refused");
    ASSERT_TRUE(WaitState("disconnected"));
  }
  EXPECT_EQ(events.size(), 32u);
  ASSERT_TRUE(mgr.Connect(kParams));
  EXPECT_EQ(mgr.State(), "connecting");
  ASSERT_TRUE(dial.WaitForCalls(17));
  auto session = dial.Succeed("s");
  EXPECT_TRUE(WaitState("connected"));
  EXPECT_EQ(events.size(), 32u);
  // The oldest events are kept; the new ones were dropped.
  EXPECT_EQ(Next(), Ev("connecting"));
  EXPECT_EQ(Next(), Ev("disconnected", "", "", "refused"));
  mgr.Disconnect();
  EXPECT_TRUE(WaitState("disconnected"));
}

TEST_F(ManagerTest, FaultInsideConnectTaskIsLoggedAndStateRecovers) {
  ASSERT_TRUE(mgr.Connect(kParams));
  ASSERT_TRUE(dial.WaitForCalls(1));
  dial.Throw("boom");
  EXPECT_EQ(Next(), Ev("connecting"));
  EXPECT_EQ(Next(), Ev("disconnected", "", "", "internal error: boom"));
  EXPECT_TRUE(WaitState("disconnected"));
  bool panicLogged = false;
  for (const auto& l : log.lines()) panicLogged |= l.starts_with("[vantelsvc] PANIC in connect: boom");
  EXPECT_TRUE(panicLogged);

  // Not stuck in "connecting": the next attempt is accepted.
  ASSERT_TRUE(mgr.Connect(kParams));
  ASSERT_TRUE(dial.WaitForCalls(2));
  dial.Fail("x");
}

// A stop (service stop, stop signal) while connecting cancels the attempt
// and waits for its rollback, so the machine is not left half-changed.
TEST_F(ManagerTest, StopWhileConnectingCancelsTheAttemptAndWaitsForIt) {
  ASSERT_TRUE(mgr.Connect(kParams));
  ASSERT_TRUE(dial.WaitForCalls(1));
  EXPECT_TRUE(mgr.Stop(5s));
  EXPECT_EQ(dial.cancelled(), 1);
  EXPECT_EQ(mgr.State(), "disconnected");
  EXPECT_EQ(Next(), Ev("connecting"));
  EXPECT_EQ(Next(), Ev("disconnected", "", "", "connect cancelled"));
  // A connect that comes after the stop is cancelled at once.
  ASSERT_TRUE(mgr.Connect(kParams));
  ASSERT_TRUE(dial.WaitForCalls(2));
  EXPECT_EQ(Next(), Ev("connecting"));
  EXPECT_EQ(Next(), Ev("disconnected", "", "", "connect cancelled"));
  EXPECT_EQ(dial.cancelled(), 2);
}

TEST_F(ManagerTest, StopWhileConnectedEndsTheSession) {
  ASSERT_TRUE(mgr.Connect(kParams));
  ASSERT_TRUE(dial.WaitForCalls(1));
  auto session = dial.Succeed("s");
  EXPECT_EQ(Next(), Ev("connecting"));
  EXPECT_EQ(Next(), Ev("connected", "vpn.test:443", "s"));
  EXPECT_TRUE(mgr.Stop(5s));
  EXPECT_EQ(session->closeCalls(), 1);
  EXPECT_EQ(Next(), Ev("disconnected"));
  EXPECT_EQ(mgr.State(), "disconnected");
}

// A dial that does not answer the stop (stuck in a system call) holds the
// stop only as long as the limit; should it still succeed later, the
// session it brings is ended at once.
TEST_F(ManagerTest, StopGivesUpOnADialThatDoesNotAnswerAndEndsItsLateSession) {
  dial.IgnoreStop();
  ASSERT_TRUE(mgr.Connect(kParams));
  ASSERT_TRUE(dial.WaitForCalls(1));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(mgr.Stop(200ms));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 3s);
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[vantelsvc] stop: the connect attempt did not finish within 0s; exiting without it"),
            lines.end());
  auto session = dial.Succeed("late");
  EXPECT_EQ(Next(), Ev("connecting"));
  EXPECT_EQ(Next(), Ev("connected", "vpn.test:443", "late"));
  EXPECT_EQ(Next(), Ev("disconnected"));
  EXPECT_EQ(session->closeCalls(), 1);
}

// Connects that race the end of the previous attempt: whatever the
// interleaving, the queue must tell the story of the state changes in their
// order, and its last event must name the state the manager ends in.
TEST(ManagerEventOrder, EventsFollowTheStateChangesUnderRacingConnects) {
  EventQueue events(1 << 20);
  std::atomic<int> dials{0};
  Manager mgr(events, [&](const ConnectParams&, std::stop_token) -> base::Result<DialResult> {
    // Every other attempt fails; the rest bring up a session that ends at
    // once, as a link that dies right away.
    if (dials++ % 2 == 0) return base::Fail("refused");
    auto s = std::make_shared<testing::FakeSession>();
    s->EndOnItsOwn();
    return DialResult{s, "sid"};
  });
  constexpr int kAttempts = 500;
  std::atomic<int> accepted{0};
  {
    std::vector<std::jthread> hammers;
    for (int t = 0; t < 2; ++t) {
      hammers.emplace_back([&] {
        while (accepted.load() < kAttempts) {
          if (mgr.Connect(kParams)) ++accepted;
        }
      });
    }
  }
  for (int i = 0; i < 500 && mgr.State() != "disconnected"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(mgr.State(), "disconnected");
  std::this_thread::sleep_for(50ms);  // the last task's event, if it were late

  std::string state = "disconnected";
  size_t n = 0;
  while (auto e = events.TakeFor(100ms)) {
    const bool ok = (state == "disconnected" && e->State == "connecting" && e->Error.empty()) ||
                    (state == "connecting" && e->State == "connected") ||
                    (state == "connecting" && e->State == "disconnected" && !e->Error.empty()) ||
                    (state == "connected" && e->State == "disconnected" && e->Error.empty());
    ASSERT_TRUE(ok) << "event " << n << ": " << state << " -> " << e->State << " (error \"" << e->Error << "\")";
    state = e->State;
    ++n;
  }
  EXPECT_GE(n, static_cast<size_t>(2 * kAttempts));
  EXPECT_EQ(state, mgr.State()) << "the last event names the state the manager is in";
}

}  // namespace
}  // namespace service
