// The tray with a fake shell: language, menu, handlers, Quit, and the
// picture and tooltip that follow the state.
#include "app/tray.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/commands.h"
#include "app/icon.h"
#include "app/ipc_client.h"
#include "app/testing/app_fixture.h"
#include "app/testing/pipe_server.h"

namespace app {
namespace {

using nlohmann::json;
using testing::FakeService;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty vector, not a failure, so a wrong path shows up only
// in the comparison that uses the result.
std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(TrayLanguage, IsRussian) {
  for (const char* ru : {"ru", "RU", "ru-RU", "russian", "rU_x"}) {
    SCOPED_TRACE(ru);
    EXPECT_TRUE(is_russian(ru));
  }
  // "xru" and "r" mark the limits of the rule: the two letters must come first, and both must be
  // there.
  for (const char* other : {"en", "uk", "r", "", "xru"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(is_russian(other));
  }
}

TEST(TrayLanguage, DetectRussianFromTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  // Each row is a whole environment; a variable left out counts as unset, which differs from one
  // set to an empty string only in how it is passed over.
  struct Case {
    Env env;
    bool russian;
  } cases[] = {
      {{{"LANG", "ru_RU.UTF-8"}}, true},
      {{{"LC_ALL", "C"}, {"LANG", "ru_RU"}}, false},
      {{{"LC_ALL", ""}, {"LANG", "ru"}}, true},
      {{}, false},
      {{{"LC_MESSAGES", "ru_RU"}, {"LANG", "en_US"}}, true},
      {{{"LC_ALL", "\xff\xfe"}, {"LANG", "ru"}}, true},  // not valid text: passed over
      {{{"LANG", "en"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    // Stands in for the process environment, so the rows do not depend on the machine and change
    // nothing for other tests.
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(detect_russian(lookup), c.russian);
  }
}

TEST(TrayIcons, TheShippedFilesDecode) {
  for (const char* name : {"tray-connected.ico", "tray-disconnected.ico"}) {
    SCOPED_TRACE(name);
    // Taken from the source tree by an absolute prefix, so the working directory of the test run
    // does not matter.
    auto icon = ReadIcoFile(std::string(VANTEL_SOURCE_DIR) + "/app/resources/icons/" + name);
    ASSERT_TRUE(icon) << icon.error().message();
    EXPECT_EQ(icon->width, 48);
  }
  // Data cut off after six bytes and a path that leads nowhere must both come back as failures,
  // which is what lets build_tray and update_tray fall back.
  EXPECT_FALSE(DecodeIco(std::vector<uint8_t>{0, 0, 1, 0, 1, 0}));
  EXPECT_FALSE(ReadIcoFile("/nonexistent/x.ico"));
}

// Adds icon paths to the shared fixture, and a private resource folder for tests that delete or
// overwrite icons; without it they would damage the folder the fixture points at.
class Tray : public testing::AppFixture {
 protected:
  std::string IconFile(const char* name) { return shell.resource_dir + "/icons/" + name; }
  // Resource folder in the test's own folder, with copies of the icons.
  void UseOwnResources() {
    std::filesystem::create_directories(dir.path() + "/res/icons");
    for (const char* n : {"tray-connected.ico", "tray-disconnected.ico"}) {
      // IconFile follows shell.resource_dir, so the copies are made before that is switched;
      // afterwards source and target would be the same file.
      std::filesystem::copy_file(IconFile(n), dir.path() + "/res/icons/" + n);
    }
    shell.resource_dir = dir.path() + "/res";
  }
};

TEST_F(Tray, BuiltInTheOrdersAndLookOfStart) {
  ASSERT_TRUE(build_tray_for_test());
  // Creation order and menu order are opposite, and each is pinned on its own: the first follows
  // the CreateMenuItem calls, the second the list given to CreateMenu.
  EXPECT_EQ(shell.item_creation_order(), (std::vector<std::string>{"quit", "disconnect", "open"}));
  std::vector<std::string> menu;
  for (const auto& i : shell.menu()->items) menu.push_back(i->id());
  EXPECT_EQ(menu, (std::vector<std::string>{"open", "disconnect", "quit"}));
  EXPECT_EQ(shell.item("open")->text(), "Open");
  EXPECT_EQ(shell.item("disconnect")->text(), "Disconnect");
  EXPECT_TRUE(shell.item("disconnect")->enabled());
  auto tray = shell.tray();
  EXPECT_EQ(tray->options.id, "main-tray");
  EXPECT_FALSE(tray->options.menu_on_left_click);
  EXPECT_EQ(tray->tooltip(), "VANTEL VPN — Disconnected");
  // Compares whole file contents, so a swapped connected icon would be noticed even though both
  // pictures may have the same size.
  EXPECT_EQ(tray->icon().ico, FileBytes(IconFile("tray-disconnected.ico")));
  auto items = app->menu_items();
  ASSERT_TRUE(items);
  EXPECT_EQ(items->open->id(), "open");
  EXPECT_EQ(items->quit->id(), "quit");
}

TEST_F(Tray, StartsWithTheApplicationIconOrStopsWithout) {
  shell.resource_dir = dir.path();  // no icons there
  // Three bytes that could not pass as an icon file: finding them in the tray shows that the
  // fallback is handed over as it is, without decoding.
  shell.default_icon = shell::Icon{"app", 32, 32, {1, 2, 3}};
  ASSERT_TRUE(build_tray_for_test());
  EXPECT_EQ(shell.tray()->icon().ico, (std::vector<uint8_t>{1, 2, 3}));

  // Neither icon files nor a default icon this time, so build_tray has nothing left to show and
  // must fail. A separate App keeps this from touching the tray built above.
  testing::FakeShell bare;
  bare.resource_dir = dir.path();
  App other(bare, runtime, app->config, app->platform);
  auto st = build_tray(other);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no icon");

  testing::FakeShell refusing;
  refusing.resource_dir = shell.resource_dir;
  refusing.fail_menu_items = true;
  App third(refusing, runtime, app->config, app->platform);
  EXPECT_FALSE(build_tray(third));
}

// The listener starts before the tray exists, so the service's first report
// can arrive while there is nothing to show it on; setup shows it once the
// tray is built.
TEST_F(Tray, AReportStoredBeforeTheTrayExistedIsShownBySetup) {
  ::setenv("LC_ALL", "C", 1);
  // build_tray always begins with the disconnected look, so the connected picture and tooltip
  // below can only come from setup applying the stored state afterwards. LC_ALL is read first,
  // which fixes the tooltip's language.
  app->state->Set("connected");
  ASSERT_TRUE(setup(*app));
  auto tray = shell.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->icon().ico, FileBytes(IconFile("tray-connected.ico")));
  EXPECT_EQ(tray->tooltip(), "VANTEL VPN — Connected");
  EXPECT_TRUE(shell.item("disconnect")->enabled());

  app->state->Set("connecting");
  testing::FakeShell other_shell;
  other_shell.resource_dir = shell.resource_dir;
  Runtime other_runtime;
  App other(other_shell, other_runtime, app->config, app->platform);
  // The listener that setup starts reads `other`: it stops before `other`
  // and its shell go.
  struct StopFirst {
    // Declared after `other`, so it is destroyed before it, also when a failed ASSERT leaves the
    // test early.
    Runtime& r;
    ~StopFirst() { r.Shutdown(); }
  } stop_first{other_runtime};
  other.state->Set("connecting");
  ASSERT_TRUE(setup(other));
  // "connecting" counts as not connected for the tooltip, but the menu item is switched off all
  // the same. build_tray creates it enabled, so setup must have done that.
  EXPECT_EQ(other_shell.tray()->tooltip(), "VANTEL VPN — Disconnected");
  EXPECT_FALSE(other_shell.item("disconnect")->enabled());
}

TEST_F(Tray, SetLocaleRelabelsAndKeepsTheIcon) {
  UseOwnResources();
  ASSERT_TRUE(build_tray_for_test());
  app->state->Set("connected");
  // Taken after the tray is built and compared at the end: a change of language may touch texts
  // only, never set the icon again.
  const int icon_sets = shell.tray()->icon_sets();
  struct Case {
    // Russian and other languages alternate, so each row has to change all the labels and a call
    // that did nothing could not pass.
    const char* lang;
    bool russian;
  } cases[] = {{"ru", true}, {"en", false}, {"RU", true}, {"uk", false}, {"ru-RU", true}, {"r", false}, {"russian", true}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    // Goes through the command table by name, as the page does, so the reading of the arguments is
    // tested along with set_locale.
    auto got = invoke_command(*app, "set_locale", {{"lang", c.lang}});
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->is_null());
    EXPECT_EQ(shell.item("open")->text(), c.russian ? "Открыть" : "Open");
    EXPECT_EQ(shell.item("disconnect")->text(), c.russian ? "Отключиться" : "Disconnect");
    EXPECT_EQ(shell.item("quit")->text(), c.russian ? "Выход" : "Quit");
    // The tray was built with the disconnected tooltip and update_tray was not called, so
    // "connected" here shows that set_locale reads the current state.
    EXPECT_EQ(shell.tray()->tooltip(), c.russian ? "VANTEL VPN — Подключено" : "VANTEL VPN — Connected");
  }
  EXPECT_EQ(shell.tray()->icon_sets(), icon_sets);
  // Before the tray exists it still answers null.
  testing::FakeShell bare;
  App early(bare, runtime, app->config, app->platform);
  // With no locale, items or tray registered, each step of set_locale is skipped and the command
  // still succeeds.
  EXPECT_TRUE(invoke_command(early, "set_locale", {{"lang", "ru"}}));
}

TEST_F(Tray, UpdateTrayFollowsTheState) {
  UseOwnResources();
  update_tray(*app, true);  // no tray yet: nothing happens
  ASSERT_TRUE(build_tray_for_test());
  const auto connected = FileBytes(IconFile("tray-connected.ico"));
  const auto disconnected = FileBytes(IconFile("tray-disconnected.ico"));
  update_tray(*app, true);
  EXPECT_EQ(shell.tray()->icon().ico, connected);
  EXPECT_EQ(shell.tray()->tooltip(), "VANTEL VPN — Connected");
  update_tray(*app, false);
  EXPECT_EQ(shell.tray()->icon().ico, disconnected);
  EXPECT_EQ(shell.tray()->tooltip(), "VANTEL VPN — Disconnected");

  // Russian, and a connected icon that has gone: the picture stays, the text changes.
  set_locale(*app, "ru");
  // The last update left the disconnected picture, so that is the one expected to stay when the
  // connected file cannot be read.
  std::filesystem::remove(shell.resource_dir + "/icons/tray-connected.ico");
  update_tray(*app, true);
  EXPECT_EQ(shell.tray()->icon().ico, disconnected);
  EXPECT_EQ(shell.tray()->tooltip(), "VANTEL VPN — Подключено");
  update_tray(*app, false);
  EXPECT_EQ(shell.tray()->tooltip(), "VANTEL VPN — Не подключено");
  // A broken file is no better than a missing one; files are read anew each time.
  std::ofstream(shell.resource_dir + "/icons/tray-connected.ico") << "not an icon";
  update_tray(*app, true);
  EXPECT_EQ(shell.tray()->icon().ico, disconnected);
}

TEST_F(Tray, ClicksAndMenuChoices) {
  ASSERT_TRUE(build_tray_for_test());
  using K = shell::TrayIconEvent::Kind;
  using B = shell::MouseButton;
  using S = shell::ButtonState;
  // Each of these differs from a released left click in kind, button or state, and a double click
  // counts as a different kind.
  const shell::TrayIconEvent ignored[] = {
      {K::kClick, B::kRight, S::kUp}, {K::kClick, B::kMiddle, S::kUp}, {K::kClick, B::kLeft, S::kDown},
      {K::kDoubleClick, B::kLeft, S::kUp}, {K::kEnter}, {K::kMove}, {K::kLeave},
  };
  // Calls the handler stored in the tray's options, which also checks that build_tray wired it to
  // this app.
  for (const auto& e : ignored) shell.tray()->options.on_icon(e);
  EXPECT_TRUE(shell.window->calls().empty());
  shell.tray()->options.on_icon({K::kClick, B::kLeft, S::kUp});
  EXPECT_EQ(shell.window->calls(), (std::vector<std::string>{"show", "focus"}));
  shell.tray()->options.on_menu("open");
  shell.tray()->options.on_menu("something else");
  // Calls add up over the test: one pair from the click, one from "open", and none from the
  // unknown id.
  EXPECT_EQ(shell.window->calls(), (std::vector<std::string>{"show", "focus", "show", "focus"}));

  // Must listen before the menu choice, since the command is sent to this socket as soon as the
  // task runs.
  FakeService svc(pipe());
  shell.tray()->options.on_menu("disconnect");
  // The handler only starts a task, so the command arrives some time after on_menu has returned.
  ASSERT_TRUE(svc.WaitForCommands(1, 2s));
  EXPECT_EQ(svc.commands()[0], R"({"type":"disconnect"})");
  // The page hears of it too, so that it does not reconnect after.
  std::vector<std::string> events;
  // No wait is needed: the task emits its event before it sends, so a command that has arrived
  // means the event is recorded.
  for (const auto& e : shell.events()) events.push_back(e.name);
  EXPECT_EQ(events, std::vector<std::string>{"tray_disconnect"});
  EXPECT_TRUE(shell.exits().empty());
}

TEST_F(Tray, QuitWhileDisconnectedEndsAtOnce) {
  ASSERT_TRUE(build_tray_for_test());
  FakeService svc(pipe());
  // Not idle but not connected either: the case where Quit could wrongly wait or send a
  // disconnect.
  app->state->Set("connecting");
  const auto start = std::chrono::steady_clock::now();
  shell.tray()->options.on_menu("quit");
  auto exited = shell.WaitForExit(2s);
  ASSERT_TRUE(exited);
  // Measured to the moment of the exit itself, not to when this thread woke up.
  EXPECT_LT(*exited - start, 100ms);
  EXPECT_EQ(shell.exits(), std::vector<int>{0});
  // Leaves time for a stray command to arrive; checking at once would miss one still on its way.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(svc.commands().empty());
}

TEST_F(Tray, QuitWhileConnectedWaitsForTheServiceToReport) {
  ASSERT_TRUE(build_tray_for_test());
  FakeService svc(pipe());
  // Set before the listener starts, because the greeting goes out when a client is accepted and
  // later changes do not reach it.
  svc.SetGreeting("{\"event\":\"state\",\"state\":\"connected\"}\n");
  // The real listener runs here, so the state changes only by what the service reports, the way
  // Quit sees it in use.
  runtime.Spawn([this](std::stop_token st) { listen_events(*app, st); });
  ASSERT_TRUE(svc.WaitForConnections(1, 2s));
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (app->state->Get() != "connected" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  // An accepted connection does not mean that its greeting has been read, hence the polling before
  // this. Without "connected" in place Quit would exit at once and test nothing.
  ASSERT_EQ(app->state->Get(), "connected");

  // The service ends the session 300 ms after the disconnect arrives.
  std::chrono::steady_clock::time_point reported;
  // Runs on the client's worker without the service's lock, so it may sleep and broadcast. The
  // broadcast goes to all clients and so reaches the listener whichever connection carried the
  // command.
  svc.OnCommand([&](const std::string& line) {
    if (line != R"({"type":"disconnect"})") return;
    std::this_thread::sleep_for(300ms);
    // Written before the broadcast that lets Quit finish, and read only after the exit.
    reported = std::chrono::steady_clock::now();
    svc.Broadcast("{\"event\":\"state\",\"state\":\"disconnected\"}\n");
  });
  const auto start = std::chrono::steady_clock::now();
  shell.tray()->options.on_menu("quit");
  auto exited = shell.WaitForExit(3s);
  ASSERT_TRUE(exited);
  EXPECT_EQ(svc.commands(), std::vector<std::string>{R"({"type":"disconnect"})"});
  EXPECT_GE(*exited - start, 300ms);
  // Quit looks at the state every 100 ms by default, so it notices the report within one such
  // step; the other 50 ms are slack.
  EXPECT_LT(*exited - reported, 150ms);
  EXPECT_EQ(shell.exits(), std::vector<int>{0});
}

TEST_F(Tray, QuitWithAHungServiceEndsAfterTwoSeconds) {
  ASSERT_TRUE(build_tray_for_test());
  FakeService svc(pipe());  // takes the disconnect and says nothing
  // Set by hand with no listener running, so nothing takes the state back and only the deadline
  // can end Quit.
  app->state->Set("connected");
  const auto start = std::chrono::steady_clock::now();
  shell.tray()->options.on_menu("quit");
  // Window and tray go at once, while Quit still waits for the service.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(shell.tray()->visible());
  EXPECT_EQ(shell.window->calls(), std::vector<std::string>{"hide"});
  EXPECT_TRUE(shell.exits().empty());
  auto exited = shell.WaitForExit(4s);
  ASSERT_TRUE(exited);
  // The limit is 2 s, and the last sleep can overrun it by up to 100 ms; the rest of the range
  // allows for clock and scheduling differences.
  EXPECT_GE(*exited - start, 1950ms);
  EXPECT_LT(*exited - start, 2300ms);
  // One disconnect for the whole wait: the polling loop does not send it again.
  EXPECT_EQ(svc.commands().size(), 1u);
}

TEST_F(Tray, SetupHidesInsteadOfClosing) {
  FakeService svc(pipe());
  ::setenv("LC_ALL", "C", 1);
  ASSERT_TRUE(setup(*app));
  EXPECT_TRUE(shell.window->RequestClose());
  // A close request turns into a hide, which keeps the process and its tray running.
  EXPECT_EQ(shell.window->calls(), std::vector<std::string>{"hide"});
  EXPECT_TRUE(svc.WaitForConnections(1, 2s));  // the listener runs
  on_second_instance(*app);
  // A second start brings back the same window, restoring it before it is shown and focused.
  EXPECT_EQ(shell.window->calls(), (std::vector<std::string>{"hide", "unminimize", "show", "focus"}));

  testing::FakeShell windowless;
  windowless.has_window = false;
  windowless.resource_dir = shell.resource_dir;
  // Its own runtime, ended before the app it serves goes.
  Runtime other_runtime;
  App other(windowless, other_runtime, app->config, app->platform);
  auto st = setup(other);
  // Comes before the ASSERT, which may return from the test; tasks still running would then use
  // `other` after its end.
  other_runtime.Shutdown();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("main"));
}

TEST_F(Tray, CommandTableRefusesBadCalls) {
  // The error is a part of the message, not all of it. The rows cover an unknown name, a missing
  // key, a wrong type, null, and arguments that are no object.
  struct Case {
    std::string name;
    json args;
    std::string error;
  } cases[] = {
      {"nope", json::object(), "command \"nope\" not found"},
      {"set_locale", json::object(), "missing required key lang"},
      {"set_locale", {{"lang", 1}}, "`lang` for command set_locale: expected a string, found number 1"},
      {"download_update", {{"url", nullptr}}, "expected a string, found null"},
      {"fetch_voucher_servers", json::array(), "expected an object"},
      {"send_command", json::object(), "missing required key cmd"},
      {"install_update", {{"path", true}}, "expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    auto got = invoke_command(*app, c.name, c.args);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr(c.error));
  }
  auto v = invoke_command(*app, "version", json::object());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "1.2.0");
  // None of the refused calls, install_update with a path of the wrong type among them, got as far
  // as starting something through the runner.
  EXPECT_TRUE(runner.calls().empty());
}

TEST_F(Tray, DispatchedCommandsAnswerFromTheRuntime) {
  // Keeps the thread that delivered the answer, so the test can tell an answer from the runtime
  // from one given during the call.
  struct Answer {
    std::thread::id thread;
    base::Result<nlohmann::ordered_json> result;
  };
  auto run = [&](std::string name, json args) {
    std::promise<Answer> p;
    // The callback refers to the local promise, which is sound because run blocks on the future
    // until the answer has been set.
    dispatch_command(*app, std::move(name), std::move(args), [&](base::Result<nlohmann::ordered_json> r) {
      p.set_value(Answer{std::this_thread::get_id(), std::move(r)});
    });
    return p.get_future().get();
  };
  auto v = run("version", json::object());
  EXPECT_NE(v.thread, std::this_thread::get_id());
  ASSERT_TRUE(v.result);
  EXPECT_EQ(*v.result, "1.2.0");
  // An unknown name is not refused at the call; its error comes through the same callback as a
  // result would.
  auto unknown = run("shutdown", json::object());
  ASSERT_FALSE(unknown.result);
  EXPECT_EQ(unknown.result.error().message(), "command \"shutdown\" not found");
}

}  // namespace
}  // namespace app
