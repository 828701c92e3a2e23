// vantelui's window program on GTK: the single-instance guard (GApplication
// on the session bus), the shared records, the shell with its window, the
// setup step, and the main loop until the orderly exit.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <memory>

#include "app/app.h"
#include "app/commands.h"
#include "app/log.h"
#include "app/shell/gtk/gtk_shell.h"
#include "base/gotext.h"
#include "platform/installer.h"

namespace app {
namespace {

// Keys the single-instance guard and names the app on the session bus.
constexpr const char* kApplicationId = "com.vantel.VantelVpn";
// The folder below the user's data and cache folders.
constexpr const char* kDataFolder = "vantel-vpn";
// How long the exit waits for running tasks once they are asked to stop.
constexpr std::chrono::milliseconds kExitGrace{1000};

struct Program {
  Runtime runtime;
  std::unique_ptr<shell::GtkShell> shell;
  std::unique_ptr<App> app;
  bool started = false;
  int failed = 0;
};

std::string ProgramDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.find_last_of('/'));
}

std::string CacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home && home[0] == '/' ? home : "/tmp") + "/.cache";
}

bool EnvOn(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

void Fail(Program& p, GApplication* gapp, const base::Error& e) {
  p.failed = start_failed(e);
  g_application_quit(gapp);
}

// The first start builds everything; a start handed over from a second copy
// brings the window back.
int OnCommandLine(GApplication* gapp, GApplicationCommandLine* cmdline, gpointer data) {
  auto& p = *static_cast<Program*>(data);
  if (g_application_command_line_get_is_remote(cmdline)) {
    if (p.app) on_second_instance(*p.app);
    return 0;
  }
  if (p.started) return 0;
  p.started = true;

  shell::GtkShellOptions opts;
  opts.resource_dir = ProgramDir() + "/resources";
  opts.guard_dir = ProgramDir() + "/webext";
  auto data_dir = platform::LocalDataDir();
  if (!data_dir) {
    Fail(p, gapp, data_dir.error());
    return 1;
  }
  opts.data_dir = *data_dir + "/" + kDataFolder + "/webview";
  opts.cache_dir = CacheDir() + "/" + kDataFolder + "/webview";
  opts.automation = AutomationAllowed(std::getenv("VANTEL_AUTOMATION"));
  opts.tray_trace = EnvOn("VANTEL_TRAY_TRACE");
  auto created = shell::GtkShell::Create(gapp, std::move(opts));
  if (!created) {
    Fail(p, gapp, created.error());
    return 1;
  }
  p.shell = std::move(*created);
  p.app = std::make_unique<App>(*p.shell, p.runtime, DefaultConfig(), SystemPlatform());
  p.shell->SetPageCall(PageCallFor(*p.app));
  if (auto st = setup(*p.app); !st) {
    Fail(p, gapp, st.error());
    return 1;
  }
  p.shell->Start();
  // Closing the window only hides it: the program lives on in the tray.
  g_application_hold(gapp);
  return 0;
}

// Asked to stop by a signal (a session ending, the demo's Ctrl-C): the same
// orderly exit as Quit, without waiting for anything.
gboolean OnStopSignal(gpointer data) {
  auto& p = *static_cast<Program*>(data);
  if (p.shell) {
    p.shell->Exit(0);
  } else {
    g_application_quit(g_application_get_default());
  }
  return G_SOURCE_CONTINUE;
}

// GLib's and GTK's own messages in this process become app log lines, so
// that every line on standard error carries the app's tag.
GLogWriterOutput WriteGLibLog(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  std::string_view domain, message;
  for (gsize i = 0; i < n_fields; ++i) {
    const std::string_view key = fields[i].key;
    if (fields[i].length >= 0 || !fields[i].value) continue;  // only text fields
    if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
    if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
  }
  const char* what = (level & G_LOG_LEVEL_ERROR)      ? "error"
                     : (level & G_LOG_LEVEL_CRITICAL) ? "critical"
                     : (level & G_LOG_LEVEL_WARNING)  ? "warning"
                     : (level & G_LOG_LEVEL_MESSAGE)  ? "message"
                                                      : nullptr;
  if (!what) return G_LOG_WRITER_HANDLED;  // info and debug stay quiet
  Logf("{} {}: {}", domain.empty() ? "GLib" : domain, what, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

int run_window_app(int argc, char** argv) {
  g_log_set_writer_func(WriteGLibLog, nullptr, nullptr);
  // Without a display there is no window to run: say so in the app's own
  // words rather than GTK's.
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = std::getenv("DISPLAY");
    return start_failed(base::Error::New(std::string("cannot open the display ") +
                                         base::Quote(display ? display : "")));
  }
  Program p;
  GtkApplication* gapp = gtk_application_new(kApplicationId, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(gapp, "command-line", G_CALLBACK(OnCommandLine), &p);
  g_unix_signal_add(SIGTERM, OnStopSignal, &p);
  g_unix_signal_add(SIGINT, OnStopSignal, &p);
  const int status = g_application_run(G_APPLICATION(gapp), argc, argv);

  int code = status;
  if (p.failed) {
    code = p.failed;
  } else if (p.shell) {
    code = p.shell->exit_code().value_or(0);
  }
  // The window and the tray go at once; tasks that still run meet a closed
  // shell and their stop tokens. A task that does not end in time (a write
  // to a hung service, a launcher that waits) does not hold the exit: the
  // process ends without it, and the records stay as they are.
  if (p.shell) {
    p.shell->Close();
    p.shell->Teardown();
  }
  if (!p.runtime.ShutdownWithin(kExitGrace)) {
    Log("exit: tasks still running; ending without them");
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  p.app.reset();
  p.shell.reset();
  g_object_unref(gapp);
  return code;
}

}  // namespace app
