// The shell on Win32: the window "main" (420x720 logical pixels at the
// monitor's scale, centred, not resizable, closing asks the app), the web
// view inside it, the notification-area icon and its menu, and the message
// loop. Created and destroyed on the window thread; the Shell calls may come
// from any thread and are carried out on the window thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app/shell/page_message.h"
#include "app/shell/shell.h"

namespace app::shell {

struct Win32ShellOptions {
  std::string resource_dir;   // the program's resource folder ("icons" lives there)
  std::string data_dir;       // the web view's profile
  std::string flag_base;      // an outside flag service, or empty
  bool dev_tools = false;     // dev tools and the page's context menu
  bool without_web_view = false;  // tests only: the window without its web view
};

class Win32Shell final : public Shell {
 public:
  // Creates the window "main" (hidden) and starts its web view; fails when
  // the window or the web view's loader cannot be made.
  static base::Result<std::unique_ptr<Win32Shell>> Create(Win32ShellOptions options);
  ~Win32Shell() override;

  void SetPageCall(PageCall call);
  // Runs the message loop until the web view is ready or has failed.
  base::Status WaitForWebView();
  // Shows the window and runs the message loop until Exit; answers the code.
  int Run();
  // After the loop: later calls from tasks fail at once.
  void Close();

  std::shared_ptr<Window> GetWindow(std::string_view label) override;
  base::Status Emit(std::string_view event, const nlohmann::json& payload) override;
  base::Result<std::shared_ptr<MenuItem>> CreateMenuItem(std::string id, std::string text, bool enabled) override;
  base::Result<std::shared_ptr<Menu>> CreateMenu(std::vector<std::shared_ptr<MenuItem>> items) override;
  base::Result<std::shared_ptr<TrayIcon>> CreateTray(TrayOptions options) override;
  std::shared_ptr<TrayIcon> GetTray(std::string_view id) override;
  base::Result<std::string> ResourceDir() override;
  std::optional<Icon> DefaultWindowIcon() override;
  void Exit(int code) override;

  struct Core;

 private:
  explicit Win32Shell(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace app::shell
