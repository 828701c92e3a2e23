// The pipe client against a real Unix-socket server playing the service.
#include "app/ipc_client.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/testing/app_fixture.h"
#include "app/testing/pipe_server.h"
#include "app/tray.h"
#include "ipc/control.h"

namespace app {
namespace {

using nlohmann::json;
using testing::FakeService;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(LineReader, SplitsChecksAndBounds) {
  struct Case {
    std::string name;
    std::string stream;
    std::vector<std::string> lines;
    std::string error;  // the error after those lines; empty: a clean end
  } cases[] = {
      {"lf and crlf", "a\nb\r\n\nlast", {"a", "b", "", "last"}, ""},
      {"long line across the buffer", std::string(20000, 'x') + "\ny\n", {std::string(20000, 'x'), "y"}, ""},
      {"carriage return kept inside", "a\rb\n", {"a\rb"}, ""},
      {"invalid UTF-8", "ok\n\xff\xfe\nnext\n", {"ok"}, "valid UTF-8"},
      {"overlong encoding", "\xc0\xaf\n", {}, "valid UTF-8"},
      {"surrogate", "\xed\xa0\x80\n", {}, "valid UTF-8"},
      {"Cyrillic is fine", "Подключено\n", {"Подключено"}, ""},
      {"too long", std::string(kMaxPipeLine + 1, 'x') + "\n", {}, "line longer than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::MemReader r(base::ByteView(reinterpret_cast<const uint8_t*>(c.stream.data()), c.stream.size()));
    LineReader lr(r);
    std::vector<std::string> got;
    base::Result<std::string> line;
    while ((line = lr.ReadLine())) got.push_back(*line);
    EXPECT_EQ(got, c.lines);
    if (c.error.empty()) {
      EXPECT_TRUE(line.error().Is(base::ErrEOF())) << line.error().message();
    } else {
      EXPECT_THAT(line.error().message(), HasSubstr(c.error));
    }
  }
}

class PipeClient : public testing::AppFixture {
 protected:
  void StartListener(std::chrono::milliseconds retry = 2s) {
    runtime.Spawn([this, retry](std::stop_token st) { listen_events(*app, st, retry); });
  }
  // Waits until cond holds or the time is up.
  template <typename F>
  bool Eventually(F cond, std::chrono::milliseconds limit = 3s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return cond();
  }
  std::vector<json> VpnEvents() {
    std::vector<json> out;
    for (const auto& e : shell.events()) {
      if (e.name == "vpn_event") out.push_back(e.payload);
    }
    return out;
  }
};

TEST_F(PipeClient, SendCommandWritesOneSortedLine) {
  FakeService svc(pipe());
  auto st = invoke_command(*app, "send_command",
                           {{"cmd", {{"type", "connect"}, {"voucherJwt", "a"}, {"serverEndpoint", "b"}, {"serverPubKey", "c"}}}});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->is_null());
  ASSERT_TRUE(svc.WaitForCommands(1, 2s));
  EXPECT_EQ(svc.commands(), std::vector<std::string>{R"({"serverEndpoint":"b","serverPubKey":"c","type":"connect","voucherJwt":"a"})"});
  // and the service's own reader takes it as the connect it is
  auto cmd = ipc::DecodeCommand(svc.commands()[0]);
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(*cmd, (ipc::Command{.Type = "connect", .VoucherJWT = "a", .ServerEndpoint = "b", .ServerPubKey = "c"}));
  // Nested objects sorted too; UTF-8 as is, control characters escaped.
  ASSERT_TRUE(send_command(*app, json{{"z", {{"b", 1}, {"a", "é\n<"}}}, {"B", true}}));
  ASSERT_TRUE(svc.WaitForCommands(2, 2s));
  EXPECT_EQ(svc.commands()[1], "{\"B\":true,\"z\":{\"a\":\"é\\n<\",\"b\":1}}");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PipeClient, SendCommandWithoutTheServiceFailsAndLogsOnce) {
  auto st = invoke_command(*app, "send_command", {{"cmd", {{"type", "disconnect"}}}});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("No such file or directory"));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "[vantelui] send_command: open pipe failed: " + st.error().message());
}

TEST_F(PipeClient, FetchStateGivesUpOnAHungServiceAfterOneSecond) {
  FakeService svc(pipe());
  svc.SetGreeting(std::nullopt);
  app->state->Set("connected");
  const auto start = std::chrono::steady_clock::now();
  auto got = invoke_command(*app, "get_status", json::object());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "connected");  // the last known state
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 1800ms);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PipeClient, GetStatusStoresWhatTheServiceSays) {
  ASSERT_TRUE(build_tray_for_test());
  // No service: the empty text and one log line per call.
  auto none = invoke_command(*app, "get_status", json::object());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_EQ(log.count_with("[vantelui] fetch_state: open pipe failed: "), 1u);

  FakeService svc(pipe());
  svc.SetGreeting("{\"event\":\"state\",\"state\":\"connected\"}\n");
  app->state->Set("disconnected");
  auto got = invoke_command(*app, "get_status", json::object());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "connected");
  EXPECT_EQ(app->state->Get(), "connected");
  EXPECT_EQ(shell.tray()->tooltip(), "VANTEL VPN — Connected");
  EXPECT_TRUE(shell.item("disconnect")->enabled());

  // A line that is not JSON is dropped silently: the stored state answers.
  svc.SetGreeting("nonsense\n");
  got = invoke_command(*app, "get_status", json::object());
  EXPECT_EQ(*got, "connected");
  // A line without a text state also leaves the stored one.
  svc.SetGreeting("{\"event\":\"state\",\"state\":3}\n");
  got = invoke_command(*app, "get_status", json::object());
  EXPECT_EQ(*got, "connected");
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(PipeClient, ListenerStartsTheServiceOnceAtTheSecondFailureAndThenConnects) {
  const auto start = std::chrono::steady_clock::now();
  StartListener();
  ASSERT_TRUE(Eventually([&] { return log.count_with("[vantelui] ipc listener error: ") >= 1; }));
  EXPECT_THAT(log.lines()[0], HasSubstr("No such file or directory"));
  EXPECT_TRUE(runner.calls().empty());
  ASSERT_TRUE(runner.WaitForCalls(1, 4s));
  const auto second = std::chrono::steady_clock::now() - start;
  EXPECT_GE(second, 1900ms);
  EXPECT_LT(second, 3000ms);
  EXPECT_EQ(log.count_with("[vantelui] ipc listener error: "), 2u);
  ASSERT_EQ(runner.calls().size(), 1u);
  // The app never asks for a password: without the rights it simply fails.
  EXPECT_EQ(runner.calls()[0].Show(), "systemctl [start] [--no-block] [--no-ask-password] [vantelsvc]");
  EXPECT_EQ(runner.calls()[0].mode, base::RunMode::kDetached);

  // A third failure starts nothing more.
  ASSERT_TRUE(Eventually([&] { return log.count_with("[vantelui] ipc listener error: ") >= 3; }, 3s));
  EXPECT_EQ(runner.calls().size(), 1u);

  // The service comes up: the next attempt connects and the first line counts.
  FakeService svc(pipe());
  svc.SetGreeting("{\"event\":\"state\",\"state\":\"connected\"}\n");
  ASSERT_TRUE(Eventually([&] { return app->state->Get() == "connected"; }, 3s));
  ASSERT_TRUE(Eventually([&] { return VpnEvents().size() == 1; }));
  EXPECT_EQ(VpnEvents()[0].dump(), R"({"event":"state","state":"connected"})");
  EXPECT_EQ(runner.calls().size(), 1u);
}

TEST_F(PipeClient, ListenerForwardsEventsAndSkipsBadLines) {
  ASSERT_TRUE(build_tray_for_test());
  FakeService svc(pipe());
  svc.SetGreeting("{\"event\":\"state\",\"state\":\"connected\",\"extra\":[1]}\n");
  StartListener(100ms);
  ASSERT_TRUE(Eventually([&] { return VpnEvents().size() == 1; }));
  EXPECT_TRUE(shell.item("disconnect")->enabled());
  EXPECT_EQ(shell.tray()->tooltip(), "VANTEL VPN — Connected");

  // The service's own encoding of a failed connect.
  const std::string failed = ipc::EncodeEvent({.Event = "error", .State = "disconnected", .Message = "x"});
  ASSERT_EQ(failed, R"({"event":"error","state":"disconnected","message":"x"})");
  svc.Broadcast("word\n\n" + failed + "\r\n");
  ASSERT_TRUE(Eventually([&] { return VpnEvents().size() == 2; }));
  EXPECT_EQ(VpnEvents()[1].dump(), R"({"event":"error","message":"x","state":"disconnected"})");
  EXPECT_EQ(app->state->Get(), "disconnected");
  EXPECT_EQ(shell.tray()->tooltip(), "VANTEL VPN — Disconnected");
  EXPECT_FALSE(shell.item("disconnect")->enabled());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], ::testing::StartsWith("[vantelui] bad event JSON: "));
  EXPECT_THAT(log.lines()[0], ::testing::EndsWith(": word"));

  // A key given twice: the last one counts, as for any JSON reader.
  svc.Broadcast("{\"event\":\"state\",\"state\":\"connecting\",\"state\":\"connected\"}\n");
  ASSERT_TRUE(Eventually([&] { return VpnEvents().size() == 3; }));
  EXPECT_EQ(app->state->Get(), "connected");
  svc.Broadcast("{\"event\":\"state\",\"state\":\"disconnected\"}\n");
  ASSERT_TRUE(Eventually([&] { return VpnEvents().size() == 4; }));

  // No state: forwarded, nothing else changes.
  svc.Broadcast("{\"event\":\"error\",\"message\":\"already connecting\"}\n");
  ASSERT_TRUE(Eventually([&] { return VpnEvents().size() == 5; }));
  EXPECT_EQ(app->state->Get(), "disconnected");
  EXPECT_EQ(svc.connections(), 1);  // the connection stayed open throughout

  // Bytes that are not UTF-8 break the connection: logged, reopened.
  svc.Broadcast("{\"event\":\"state\",\"state\":\"\xff\"}\n");
  ASSERT_TRUE(svc.WaitForConnections(2, 2s));
  EXPECT_EQ(log.count_with("[vantelui] ipc listener error: stream did not contain valid UTF-8"), 1u);
  ASSERT_TRUE(Eventually([&] { return VpnEvents().size() == 6; }));
}

TEST_F(PipeClient, ListenerTellsThePageAndTheTrayWhenThePipeIsLost) {
  ASSERT_TRUE(build_tray_for_test());
  auto links = [&] {
    std::vector<std::string> out;
    for (const auto& e : shell.events()) {
      if (e.name == "service_link") out.push_back(e.payload.dump());
    }
    return out;
  };
  const std::string up = R"({"reachable":true})", down = R"({"reachable":false})";
  {
    FakeService svc(pipe());
    svc.SetGreeting("{\"event\":\"state\",\"state\":\"connected\"}\n");
    StartListener(100ms);
    ASSERT_TRUE(Eventually([&] { return VpnEvents().size() == 1; }));
    EXPECT_EQ(links(), std::vector<std::string>{up});
    EXPECT_EQ(shell.tray()->tooltip(), "VANTEL VPN — Connected");
    EXPECT_TRUE(shell.item("disconnect")->enabled());
  }  // the service goes away with the session's state last said "connected"
  ASSERT_TRUE(Eventually([&] { return links().size() >= 3; }));
  auto seen = links();
  EXPECT_EQ(seen[1], down);
  EXPECT_EQ(seen[2], down);  // and again at every attempt that finds no pipe
  EXPECT_EQ(shell.tray()->tooltip(), "VANTEL VPN — Disconnected");
  EXPECT_FALSE(shell.item("disconnect")->enabled());
  EXPECT_EQ(app->state->Get(), "connected");  // the last report, kept as it was

  // Back: the page hears it before the first line with the state.
  FakeService svc(pipe());
  svc.SetGreeting("{\"event\":\"state\",\"state\":\"disconnected\"}\n");
  ASSERT_TRUE(Eventually([&] { return VpnEvents().size() == 2; }));
  std::vector<std::string> order;
  for (const auto& e : shell.events()) order.push_back(e.name);
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[order.size() - 2], "service_link");
  EXPECT_EQ(links().back(), up);
  EXPECT_EQ(order.back(), "vpn_event");
}

TEST_F(PipeClient, ListenerCountsOnlyFailuresInARow) {
  FakeService svc(pipe());
  StartListener(50ms);
  // Ends of stream are not failures: no start, however often.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(svc.WaitForConnections(i, 2s));
    std::this_thread::sleep_for(20ms);
    svc.CloseAll();
  }
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(runner.calls().empty());
}

}  // namespace
}  // namespace app
