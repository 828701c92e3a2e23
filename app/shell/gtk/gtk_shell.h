// The shell on GTK 3 and WebKitGTK 4.1: the window "main" with its web view
// (the embedded page served from memory under vantel://app/), the bridge
// between the page and the app's commands, the GtkStatusIcon tray and its
// menu. Created, used and destroyed on the window thread (the thread that
// runs the GTK main loop); the Shell calls may come from any thread and are
// carried out on the window thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "app/shell/page_message.h"
#include "app/shell/shell.h"

namespace app::shell {

struct GtkShellOptions {
  std::string resource_dir;  // the program's resource folder ("icons" lives there)
  std::string data_dir;      // the page's storage (local storage and the like)
  std::string cache_dir;     // the web view's caches
  std::string guard_dir;     // the folder of the page's request guard
  bool automation = false;   // let WebKitWebDriver drive the web view
  bool tray_trace = false;   // write every tray change, read back from the widgets
};


class GtkShell final : public Shell {
 public:
  // Creates the window "main" and its web view inside application (a
  // GtkApplication*). Fails when the web view cannot be made.
  static base::Result<std::unique_ptr<GtkShell>> Create(void* application, GtkShellOptions options);
  ~GtkShell() override;

  // Where page calls go; set before the page is loaded.
  void SetPageCall(PageCall call);
  // Loads the page and shows the window.
  void Start();
  // Set once Exit was called: the code to end with.
  std::optional<int> exit_code() const;
  // After the main loop: every later call from a task answers at once with
  // an error instead of waiting for the window thread.
  void Close();
  // On the window thread, after the main loop: the window, the web view and
  // the tray icon go at once (the destructor does it otherwise). Tasks that
  // still run meet a closed shell.
  void Teardown();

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
  explicit GtkShell(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace app::shell
