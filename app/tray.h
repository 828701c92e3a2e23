// The tray: its language, its menu (Open, Disconnect, Quit), its handlers,
// the Quit task, and the picture and tooltip that follow the state.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/context.h"

namespace app {

inline constexpr const char* kTrayId = "main-tray";

bool is_russian(std::string_view lang);

// Looks at LC_ALL, LC_MESSAGES and LANG in this order; getenv is the lookup
// (tests pass their own).
bool detect_russian(const std::function<std::optional<std::string>(const char*)>& getenv);
bool detect_russian();

// Shows and focuses the window "main"; each failure is ignored.
void show_main_window(App& app);

// Steps 2 and 3 of the setup step: registers TrayLocale and TrayMenuItems,
// builds the menu and the tray icon. A failure is the setup step's failure.
base::Status build_tray(App& app);

// The handlers the tray icon was created with (exposed for the backend and
// tests).
void on_tray_icon_event(App& app, const shell::TrayIconEvent& e);
void on_tray_menu(App& app, const std::string& item_id);

// The Quit task: a disconnect and up to 2 seconds of waiting when connected,
// then the orderly exit.
void quit_task(App& app, std::chrono::milliseconds limit = std::chrono::seconds(2),
               std::chrono::milliseconds poll = std::chrono::milliseconds(100));

// The page command "set_locale".
void set_locale(App& app, std::string_view lang);

void update_tray(App& app, bool connected);
void set_tray_tooltip(App& app, bool connected);
// Switches the "Disconnect" item; skipped while TrayMenuItems is not there.
void set_disconnect_enabled(App& app, bool enabled);

}  // namespace app
