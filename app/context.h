// What the app's parts share: the configuration, the shell, the runtime, the
// platform seam, and the records that commands, tray handlers and tasks
// reach (AppState always; TrayLocale and TrayMenuItems once the setup step
// has registered them).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/runtime.h"
#include "app/shell/shell.h"
#include "base/process.h"
#include "ipc/control.h"
#include "platform/installer.h"

namespace app {

struct Config {
  std::string product = "VANTEL VPN";
  std::string version = VANTEL_VERSION;  // the product's, from the build
  std::string manifest_url;             // the update manifest's address
  platform::SignaturePolicy signature;  // who may sign an installer
  std::string pipe_name;                // the control pipe
};

// The built-in configuration, with the run-time overrides applied
// (VANTEL_UPDATE_MANIFEST_URL, VANTEL_PIPE).
Config DefaultConfig();

// The last connection state the service reported; empty before the first.
struct AppState {
  std::mutex mu;
  std::string status;  // guarded by mu

  std::string Get() {
    std::lock_guard lock(mu);
    return status;
  }
  void Set(std::string s) {
    std::lock_guard lock(mu);
    status = std::move(s);
  }
  bool IsConnected() {
    std::lock_guard lock(mu);
    return status == ipc::StateConnected;
  }
};

// True when the tray speaks Russian.
struct TrayLocale {
  std::mutex mu;
  bool russian = false;  // guarded by mu
};

struct TrayMenuItems {
  std::shared_ptr<shell::MenuItem> open, disconnect, quit;
};

// The platform seam: what differs between Windows, this system and tests.
struct Platform {
  base::ProcessRunner* runner = nullptr;
  platform::Installer* installer = nullptr;
  std::function<base::Result<std::string>()> local_data_dir;
};

Platform SystemPlatform();

class App {
 public:
  App(shell::Shell& shell, Runtime& runtime, Config config, Platform platform)
      : shell(shell), runtime(runtime), config(std::move(config)), platform(std::move(platform)) {}

  shell::Shell& shell;
  Runtime& runtime;
  const Config config;
  const Platform platform;
  const std::shared_ptr<AppState> state = std::make_shared<AppState>();
  // True while "download_update" runs (one at a time).
  std::atomic<bool> download_running{false};

  void RegisterTrayLocale(std::shared_ptr<TrayLocale> l) {
    std::lock_guard lock(mu_);
    tray_locale_ = std::move(l);
  }
  std::shared_ptr<TrayLocale> tray_locale() {
    std::lock_guard lock(mu_);
    return tray_locale_;
  }
  void RegisterTrayMenuItems(std::shared_ptr<TrayMenuItems> m) {
    std::lock_guard lock(mu_);
    menu_items_ = std::move(m);
  }
  std::shared_ptr<TrayMenuItems> menu_items() {
    std::lock_guard lock(mu_);
    return menu_items_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<TrayLocale> tray_locale_;     // guarded by mu_
  std::shared_ptr<TrayMenuItems> menu_items_;  // guarded by mu_
};

}  // namespace app
