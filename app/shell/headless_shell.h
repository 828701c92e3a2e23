// The shell of `vantelui --invoke`: no window and no tray; events go to
// standard error as one JSON line each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "app/shell/shell.h"

namespace app::shell {

class HeadlessShell final : public Shell {
 public:
  std::shared_ptr<Window> GetWindow(std::string_view) override { return nullptr; }
  base::Status Emit(std::string_view event, const nlohmann::json& payload) override;
  base::Result<std::shared_ptr<MenuItem>> CreateMenuItem(std::string, std::string, bool) override {
    return base::Fail("no tray in headless mode");
  }
  base::Result<std::shared_ptr<Menu>> CreateMenu(std::vector<std::shared_ptr<MenuItem>>) override {
    return base::Fail("no tray in headless mode");
  }
  base::Result<std::shared_ptr<TrayIcon>> CreateTray(TrayOptions) override {
    return base::Fail("no tray in headless mode");
  }
  std::shared_ptr<TrayIcon> GetTray(std::string_view) override { return nullptr; }
  base::Result<std::string> ResourceDir() override { return base::Fail("no resource folder in headless mode"); }
  std::optional<Icon> DefaultWindowIcon() override { return std::nullopt; }
  void Exit(int code) override;

  // Waits until Exit was called or the time is up; the exit code if called.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> exit_code_;  // guarded by mu_
};

}  // namespace app::shell
