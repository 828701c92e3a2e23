// The application shell as the app's code sees it: the window "main", events
// to the page, the tray icon with its menu, the resource folder and the
// orderly exit. The GTK backend implements it; tests and `--invoke` use
// their own. Calls may come from any thread; the backend carries window and
// tray work out on its window thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace app::shell {

// A decoded icon: the picture the backend shows (the ICO file's bytes, whose
// structure the app has checked, and the size of its largest image).
struct Icon {
  std::string name;  // where it came from (the file's name), for diagnostics
  int width = 0;
  int height = 0;
  std::vector<uint8_t> ico;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual base::Status Show() = 0;
  virtual base::Status SetFocus() = 0;
  virtual base::Status Unminimize() = 0;
  virtual base::Status Hide() = 0;
  // handler runs on the window thread when the user asks to close the
  // window; it answers true to cancel the close.
  virtual void OnCloseRequested(std::function<bool()> handler) = 0;
};

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  virtual base::Status SetText(std::string_view text) = 0;
  virtual base::Status SetEnabled(bool enabled) = 0;
};

class Menu {
 public:
  virtual ~Menu() = default;
};

enum class MouseButton { kLeft, kRight, kMiddle };
enum class ButtonState { kUp, kDown };

struct TrayIconEvent {
  enum class Kind { kClick, kDoubleClick, kEnter, kMove, kLeave };
  Kind kind = Kind::kClick;
  MouseButton button = MouseButton::kLeft;
  ButtonState state = ButtonState::kUp;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual base::Status SetIcon(const Icon& icon) = 0;
  virtual base::Status SetTooltip(std::string_view text) = 0;
  // Shows or hides the icon (Quit hides it at once, ahead of the exit).
  virtual base::Status SetVisible(bool) { return base::Fail("the tray cannot hide its icon"); }
};

struct TrayOptions {
  std::string id;
  Icon icon;
  std::shared_ptr<Menu> menu;
  bool menu_on_left_click = false;
  std::string tooltip;
  // Both run on the window thread.
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // The window with this label, or nullptr.
  virtual std::shared_ptr<Window> GetWindow(std::string_view label) = 0;
  // Sends a named event with a JSON payload to the page.
  virtual base::Status Emit(std::string_view event, const nlohmann::json& payload) = 0;

  virtual base::Result<std::shared_ptr<MenuItem>> CreateMenuItem(std::string id, std::string text,
                                                                 bool enabled) = 0;
  virtual base::Result<std::shared_ptr<Menu>> CreateMenu(std::vector<std::shared_ptr<MenuItem>> items) = 0;
  virtual base::Result<std::shared_ptr<TrayIcon>> CreateTray(TrayOptions options) = 0;
  // The tray icon with this identifier, or nullptr.
  virtual std::shared_ptr<TrayIcon> GetTray(std::string_view id) = 0;

  // The folder of the program's installed resources ("icons" lives there).
  virtual base::Result<std::string> ResourceDir() = 0;
  // The application icon built into the program, if it has one.
  virtual std::optional<Icon> DefaultWindowIcon() = 0;

  // Ends the event loop; the process then ends with this code.
  virtual void Exit(int code) = 0;
};

}  // namespace app::shell
