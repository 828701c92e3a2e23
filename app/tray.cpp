/*
 * Builds the tray's menu and icon, answers its clicks and menu choices, and keeps labels, tooltip
 * and picture in step with the language and the connection. build_tray registers the locale and
 * the menu items with App; later updates fetch them from there and skip what is not there yet.
 * Disconnect and Quit run as runtime tasks, so the menu handler returns at once.
 */
#include "app/tray.h"

#include <cstdlib>
#include <thread>


#include "app/icon.h"
#include "app/ipc_client.h"
#include "app/log.h"

namespace app {
namespace {

struct Labels {
  const char* open;
  const char* disconnect;
  const char* quit;
};
constexpr Labels kEnglish{"Open", "Disconnect", "Quit"};
constexpr Labels kRussian{"Открыть", "Отключиться", "Выход"};

const Labels& LabelsFor(bool russian) { return russian ? kRussian : kEnglish; }

const char* Tooltip(bool russian, bool connected) {
  if (russian) return connected ? "VANTEL VPN — Подключено" : "VANTEL VPN — Не подключено";
  return connected ? "VANTEL VPN — Connected" : "VANTEL VPN — Disconnected";
}

nlohmann::json DisconnectCommand() { return nlohmann::json{{"type", ipc::CmdDisconnect}}; }

std::string IconPath(const std::string& resource_dir, const char* file) {
  return resource_dir + "/icons/" + file;
}

}  // namespace

bool is_russian(std::string_view lang) {
  // Two bytes decide, whatever follows: "rU_x" and "russian" pass, "r" is too short and "xru"
  // starts wrong.
  if (lang.size() < 2) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(lang[0]) == 'r' && lower(lang[1]) == 'u';
}

bool detect_russian(const std::function<std::optional<std::string>(const char*)>& getenv) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = getenv(name);
    if (!v || v->empty() || !IsValidUtf8(*v)) continue;
    // The first usable variable settles it, even with a no: LC_ALL=C beats LANG=ru_RU, while an
    // empty LC_ALL lets LANG speak.
    return is_russian(*v);
  }
  return false;
}

bool detect_russian() {
  return detect_russian([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

void show_main_window(App& app) {
  auto w = app.shell.GetWindow("main");
  if (!w) return;
  (void)w->Show();
  (void)w->SetFocus();
}

base::Status build_tray(App& app) {
  const bool russian = detect_russian();
  auto locale = std::make_shared<TrayLocale>();
  locale->russian = russian;
  app.RegisterTrayLocale(locale);

  const Labels& l = LabelsFor(russian);
  // Created from last to first; the order on screen comes from the list given to CreateMenu.
  auto quit = app.shell.CreateMenuItem("quit", l.quit, true);
  if (!quit) return base::Fail(quit.error());
  auto disconnect = app.shell.CreateMenuItem("disconnect", l.disconnect, true);
  if (!disconnect) return base::Fail(disconnect.error());
  auto open = app.shell.CreateMenuItem("open", l.open, true);
  if (!open) return base::Fail(open.error());
  app.RegisterTrayMenuItems(std::make_shared<TrayMenuItems>(TrayMenuItems{*open, *disconnect, *quit}));

  auto menu = app.shell.CreateMenu({*open, *disconnect, *quit});
  if (!menu) return base::Fail(menu.error());

  auto dir = app.shell.ResourceDir();
  if (!dir) return base::Fail(dir.error());
  auto icon = ReadIcoFile(IconPath(*dir, "tray-disconnected.ico"));
  // A missing or broken icon file is not fatal as long as the application has an icon of its own.
  if (!icon) {
    auto fallback = app.shell.DefaultWindowIcon();
    // Nothing to show in the notification area at all: start-up stops.
    if (!fallback) return base::Fail("no icon");
    icon = std::move(*fallback);
  }

  shell::TrayOptions opts;
  opts.id = kTrayId;
  opts.icon = std::move(*icon);
  opts.menu = *menu;
  opts.menu_on_left_click = false;
  // Starts as disconnected whatever the state is, so a connection reported earlier needs an
  // update_tray afterwards.
  opts.tooltip = Tooltip(russian, false);
  // Both handlers keep a reference to app, which must outlive the tray.
  opts.on_menu = [&app](const std::string& id) { on_tray_menu(app, id); };
  opts.on_icon = [&app](const shell::TrayIconEvent& e) { on_tray_icon_event(app, e); };
  auto tray = app.shell.CreateTray(std::move(opts));
  if (!tray) return base::Fail(tray.error());
  return {};
}

void on_tray_icon_event(App& app, const shell::TrayIconEvent& e) {
  // A click has a down and an up half; acting on the up half alone shows the window once per
  // click.
  if (e.kind == shell::TrayIconEvent::Kind::kClick && e.button == shell::MouseButton::kLeft &&
      e.state == shell::ButtonState::kUp) {
    show_main_window(app);
  }
}

void on_tray_menu(App& app, const std::string& id) {
  if (id == "open") {
    show_main_window(app);
  } else if (id == "disconnect") {
    app.runtime.Spawn([&app](std::stop_token) {
      // The page first: it must not take the end of this session for a drop
      // to reconnect after.
      (void)app.shell.Emit("tray_disconnect", nlohmann::json::object());
      (void)send_command(app, DisconnectCommand());
    });
  } else if (id == "quit") {
    // Its own thread: Quit never waits for a pool thread, whatever runs.
    app.runtime.SpawnOwnThread([&app](std::stop_token) { quit_task(app); });
  }
}

void quit_task(App& app, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  // The user asked to quit: window and tray go now, whatever the exit still
  // waits for.
  if (auto w = app.shell.GetWindow("main")) (void)w->Hide();
  if (auto tray = app.shell.GetTray(kTrayId)) (void)tray->SetVisible(false);
  // Only a connected session is worth a disconnect: in "connecting", for one, Quit exits without
  // sending anything.
  if (!app.state->IsConnected()) {
    app.shell.Exit(0);
    return;
  }
  (void)send_command(app, DisconnectCommand());
  // Counted from after the send, so time spent sending comes on top of limit. With the defaults, 2
  // s and 100 ms, that makes about twenty looks at the state.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Checked before the sleep: a state that has already changed, or a limit of zero, exits
    // without waiting.
    if (std::chrono::steady_clock::now() >= deadline || !app.state->IsConnected()) {
      app.shell.Exit(0);
      return;
    }
    std::this_thread::sleep_for(poll);
  }
}

void set_locale(App& app, std::string_view lang) {
  const bool russian = is_russian(lang);
  // Before build_tray there is no locale and the choice is not kept; build_tray then goes by the
  // environment.
  if (auto locale = app.tray_locale()) {
    // Held for this block only, because set_tray_tooltip below locks the same mutex.
    std::lock_guard lock(locale->mu);
    locale->russian = russian;
  }
  if (auto items = app.menu_items()) {
    const Labels& l = LabelsFor(russian);
    if (items->open) (void)items->open->SetText(l.open);
    if (items->disconnect) (void)items->disconnect->SetText(l.disconnect);
    if (items->quit) (void)items->quit->SetText(l.quit);
  }
  set_tray_tooltip(app, app.state->IsConnected());
}

void update_tray(App& app, bool connected) {
  // Picture and tooltip are independent: without a folder or a readable icon the old picture
  // stays, yet the tooltip still changes.
  if (auto tray = app.shell.GetTray(kTrayId)) {
    if (auto dir = app.shell.ResourceDir()) {
      // Read anew each time: nothing is cached.
      auto icon = ReadIcoFile(IconPath(*dir, connected ? "tray-connected.ico" : "tray-disconnected.ico"));
      if (icon) (void)tray->SetIcon(*icon);
    }
  }
  set_tray_tooltip(app, connected);
}

void set_tray_tooltip(App& app, bool connected) {
  // English when no locale is registered. The flag is copied out so that the lock is not held
  // during the call into the tray.
  bool russian = false;
  if (auto locale = app.tray_locale()) {
    std::lock_guard lock(locale->mu);
    russian = locale->russian;
  }
  if (auto tray = app.shell.GetTray(kTrayId)) (void)tray->SetTooltip(Tooltip(russian, connected));
}

void set_disconnect_enabled(App& app, bool enabled) {
  auto items = app.menu_items();
  if (items && items->disconnect) (void)items->disconnect->SetEnabled(enabled);
}

}  // namespace app
