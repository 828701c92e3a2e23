#include "app/app.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "app/commands.h"
#include "app/ipc_client.h"
#include "app/json_read.h"
#include "app/log.h"
#include "app/shell/headless_shell.h"
#include "app/tray.h"
#include "platform/pipe_client.h"

#ifndef VANTEL_UPDATE_MANIFEST_URL
#error "the build sets VANTEL_UPDATE_MANIFEST_URL"
#endif
#ifndef VANTEL_INSTALLER_PUBLISHER
#error "the build sets VANTEL_INSTALLER_PUBLISHER"
#endif
#ifndef VANTEL_TEST_BUILD
#error "the build sets VANTEL_TEST_BUILD"
#endif
#ifndef VANTEL_INSTALLER_CA_FILE
#define VANTEL_INSTALLER_CA_FILE ""
#endif

namespace app {

std::string ManifestUrl(const std::string& builtin, const char* env_value, bool test_build) {
  if (!env_value || !*env_value) return builtin;
  const std::string_view v = env_value;
  constexpr std::string_view kHttps = "https://";
  const bool https = v.size() > kHttps.size() && std::equal(kHttps.begin(), kHttps.end(), v.begin(), [](char a, char b) {
                       return a == std::tolower(static_cast<unsigned char>(b));
                     });
  // The manifest names the installer to download: outside a test build it
  // comes over https only, whatever the environment says.
  if (!https && !test_build) {
    Logf("VANTEL_UPDATE_MANIFEST_URL ignored: not an https address: {}", v);
    return builtin;
  }
  return std::string(v);
}

bool AutomationAllowed(const char* env_value) {
  if (!env_value || std::string_view(env_value) != "1") return false;
  Log("warning: VANTEL_AUTOMATION=1: the page can be driven from outside through WebDriver; for tests only");
  return true;
}

Config DefaultConfig() {
  Config c;
  c.manifest_url = ManifestUrl(VANTEL_UPDATE_MANIFEST_URL, std::getenv("VANTEL_UPDATE_MANIFEST_URL"), VANTEL_TEST_BUILD);
  c.signature.publisher = VANTEL_INSTALLER_PUBLISHER;
  c.signature.ca_file = VANTEL_INSTALLER_CA_FILE;
  c.pipe_name = platform::DefaultPipePath();
  return c;
}

Platform SystemPlatform() {
  Platform p;
  p.runner = &base::SystemRunner();
  p.installer = &platform::SystemInstaller();
  p.local_data_dir = [] { return platform::LocalDataDir(); };
  return p;
}

base::Status setup(App& app) {
  // The listener never ends: a thread of its own, so that no pool thread is
  // tied up by it.
  app.runtime.SpawnOwnThread([&app](std::stop_token st) { listen_events(app, st); });
  if (auto st = build_tray(app); !st) return st;
  // The listener may have stored the service's first report before the
  // tray existed, when showing it found nothing to change. Show it now; any
  // later report finds the tray.
  if (const std::string s = app.state->Get(); !s.empty()) {
    update_tray(app, s == ipc::StateConnected);
    set_disconnect_enabled(app, s == ipc::StateConnected);
  }
  auto window = app.shell.GetWindow("main");
  if (!window) return base::Fail("no window \"main\"");
  std::weak_ptr<shell::Window> weak = window;
  window->OnCloseRequested([weak] {
    if (auto w = weak.lock()) (void)w->Hide();
    return true;  // closing only hides: the app lives on in the tray
  });
  return {};
}

shell::PageCall PageCallFor(App& app) {
  return [&app](std::string name, nlohmann::json args, auto reply, std::stop_token cancel) {
    dispatch_command(
        app, std::move(name), std::move(args),
        [reply](base::Result<nlohmann::ordered_json> r) {
          if (r) {
            reply(true, *r);
          } else {
            reply(false, nlohmann::ordered_json(r.error().message()));
          }
        },
        cancel);
  };
}

void on_second_instance(App& app) {
  auto w = app.shell.GetWindow("main");
  if (!w) return;
  (void)w->Unminimize();
  (void)w->Show();
  (void)w->SetFocus();
}

int start_failed(const base::Error& e) {
  const std::string text = "error while running VANTEL VPN: " + e.message() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return 1;
}

int invoke_main(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) {
    std::fputs("usage: vantelui --invoke COMMAND [JSON-ARGS]\n", stderr);
    return 2;
  }
  nlohmann::json cmd_args = nlohmann::json::object();
  if (args.size() == 2) {
    auto parsed = ReadJson(args[1]);
    if (!parsed) {
      std::fprintf(stderr, "invalid JSON-ARGS: %s\n", parsed.error().message().c_str());
      return 1;
    }
    cmd_args = std::move(*parsed);
  }
  shell::HeadlessShell shell;
  Runtime runtime;
  App app(shell, runtime, DefaultConfig(), SystemPlatform());
  auto answer = invoke_command(app, args[0], cmd_args);
  int code = 0;
  if (answer) {
    const std::string out = DumpJson(*answer) + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  } else {
    const std::string err = answer.error().message() + "\n";
    std::fwrite(err.data(), 1, err.size(), stderr);
    code = 1;
  }
  // A launched installer's exit task gets its moment, as in the window.
  if (answer && args[0] == "install_update") shell.WaitForExit(std::chrono::seconds(1));
  runtime.Shutdown();
  return code;
}

}  // namespace app
