// vantelsvc: the service program. The first argument picks the mode: none
// runs under the service manager, "run" in the foreground, and the verbs
// install, uninstall, start and stop administer the service; repair undoes
// what a service that died while connected left on the machine.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "glint1/tls_start.h"
#include "platform/service_control.h"
#include "service/event_queue.h"
#include "service/handler.h"
#include "service/ipc_server.h"
#include "service/logging.h"
#include "service/manager.h"
#include "service/net/netconfig.h"
#include "service/net/undo_journal.h"

namespace {

using namespace service;

void logEvent(const StateEvent& e) {
  base::Logf("[vantelsvc] event: state={} server={} err={}", e.State, e.Server, e.Error);
}

// Why the pipe is not served: another process holds its name (clients
// would reach it instead), or the pipe cannot be made at all.
std::string pipeFailure(const base::Error& e) { return fmt::format("cannot open the control pipe: {}", e); }

// The longest pause between attempts at a pipe that cannot be made.
constexpr std::chrono::milliseconds kPipeRetryLimit{30000};

// Undoes what a process that died while connected left on the machine,
// as recorded in its undo journal. Runs before the pipe opens, so no
// session can start meanwhile.
RepairReport repairLeftovers() {
  NetConfig net = NetConfig::System();  // no journal of its own: undoing records nothing
  return RepairJournal(JournalPath(StateDir()), net);
}

int repairVerb() {
  const RepairReport r = repairLeftovers();
  if (!r.failures.empty()) {
    for (const std::string& f : r.failures) fmt::print(stderr, "repair: {}\n", f);
    return 1;
  }
  if (r.undone == 0) {
    fmt::print("Nothing to repair.\n");
  } else {
    fmt::print("Repaired: {} change(s) undone.\n", r.undone);
  }
  return 0;
}

// Direct mode: the pipe server on this thread until SIGINT or SIGTERM,
// which end an established session (routes and DNS back) before exiting.
[[noreturn]] void runDirect() {
  platform::StopSignals::Block();
  if (auto st = setupLogging(LogDir()); !st) fmt::print(stderr, "setupLogging: {}\n", st.error());
  base::LogLine("[vantelsvc] running in direct mode (not as service)");
  (void)repairLeftovers();

  EventQueue events;
  Manager manager(events, SystemDial());
  IPCServer ipcSrv(manager, IPCServerOptions{.onEvent = logEvent});
  if (auto st = ipcSrv.Listen(); !st) {
    base::Logf("[vantelsvc] {}", pipeFailure(st.error()));
    fmt::print(stderr, "vantelsvc: {}\n", pipeFailure(st.error()));
    std::_Exit(1);
  }

  platform::StopSignals signals;
  std::thread stopper([&] {
    auto sig = signals.Wait();
    if (!sig) return;
    base::Logf("[vantelsvc] received {}; disconnecting and exiting", *sig);
    // A connect attempt is cancelled and its rollback waited for, so the
    // machine is not left without its default route.
    manager.Stop();
    ipcSrv.Close();
  });
  ipcSrv.Run(events);
  stopper.join();
  // The last events a moment to reach the clients, as at a service stop.
  std::this_thread::sleep_for(Handler::kStopPause);
  base::LogLine("[vantelsvc] exiting");
  // Only an attempt that did not finish its rollback in time is left here.
  std::_Exit(0);
}

// Service mode: under the service manager's dispatcher until stopped.
[[noreturn]] void runAsService() {
  platform::StopSignals::Block();
  auto setup = setupLogging(LogDir());
  std::unique_ptr<platform::EventLog> evlog;
  if (auto l = platform::OpenEventLog(platform::kServiceName)) evlog = std::move(*l);
  if (evlog) {
    if (!setup) {
      evlog->Warning(1, fmt::format("vantelsvc: setupLogging failed: {}", setup.error()));
    } else {
      evlog->Info(1, "vantelsvc: starting (file log opened)");
    }
  }
  base::Logf("[vantelsvc] starting as Windows service (setupLogging err={})",
             setup ? std::string("none") : setup.error().message());
  platform::applyRecoveryActions();
  (void)repairLeftovers();

  EventQueue events;
  Manager manager(events, SystemDial());
  IPCServer ipcSrv(manager, IPCServerOptions{.maxAcceptBackoff = kPipeRetryLimit});
  Handler handler(manager, ipcSrv);
  if (evlog) evlog->Info(2, "vantelsvc: manager + IPC server constructed");

  // A name taken by another process (a local user can grab it while the
  // service restarts) is waited out: failing the start would only hand
  // the service to its recovery actions, which restart it into the same
  // wall for ever. The server retries with a growing pause and logs each
  // attempt; the holder is named here and in the event log.
  if (const base::Status listening = ipcSrv.Listen(); !listening) {
    const std::string text = fmt::format("{}; retrying with a growing pause (up to {} s) until it is free",
                                         pipeFailure(listening.error()), kPipeRetryLimit.count() / 1000);
    base::Logf("[vantelsvc] {}", text);
    if (evlog) evlog->Error(5, "vantelsvc: " + text);
  }
  std::thread server([&] { ipcSrv.Run(events); });
  server.detach();  // ends with the process
  if (auto st = platform::RunServiceDispatcher(platform::kServiceName, handler); !st) {
    const std::string text = fmt::format("service dispatcher failed: {}", st.error());
    base::Logf("[vantelsvc] {}", text);
    if (evlog) evlog->Error(4, "vantelsvc: " + text);
  }
  evlog.reset();
  std::_Exit(0);
}

int verb(std::string_view name, const base::Status& st, const char* done) {
  if (!st) {
    fmt::print(stderr, "{}: {}\n", name, st.error());
    return 1;
  }
  fmt::print("{}\n", done);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  glint1::StartOpenSsl();
  platform::IgnoreBrokenPipe();
  if (argc < 2) runAsService();
  const std::string_view arg = argv[1];
  if (arg == "run") runDirect();
  if (arg == "install") return verb(arg, platform::installService(), "Service installed.");
  if (arg == "uninstall") return verb(arg, platform::uninstallService(), "Service uninstalled.");
  if (arg == "start") return verb(arg, platform::controlService("start"), "Service started.");
  if (arg == "stop") return verb(arg, platform::controlService("stop"), "Service stopped.");
  if (arg == "repair") return repairVerb();
  fmt::print(stderr, "unknown command: {}\n", arg);
  return 1;
}
