// The program's life as a Windows service: the service control manager's
// dispatcher and control requests, the install/uninstall/start/stop verbs
// with the failure actions, the Application event log source, and the
// console control handler that "run" stops on.
#include <windows.h>
// The seam's own function of this name, not the Win32 macro.
#undef OpenEventLog

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/service_control.h"
#include "platform/windows/process_windows.h"
#include "platform/windows/stop_progress_windows.h"
#include "platform/windows/win_text.h"

namespace platform {
namespace {

using win::LastError;
using win::Widen;

constexpr const wchar_t* kEventSourceKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\vantelsvc";

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

base::Result<std::unique_ptr<ScHandle>> connectScm() {
  auto h = std::make_unique<ScHandle>(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!*h) return base::Fail(LastError());
  return h;
}

base::Result<std::unique_ptr<ScHandle>> openService(SC_HANDLE scm) {
  auto h = std::make_unique<ScHandle>(::OpenServiceW(scm, Widen(kServiceName).c_str(), SERVICE_ALL_ACCESS));
  if (!*h) return base::Fail(LastError());
  return h;
}

// Restart after 5 s, 5 s, then 30 s; the count resets after a day without
// failure; also when the service stops with an error status of its own.
base::Status setRecovery(SC_HANDLE svc) {
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}};
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = 86400;
  fa.cActions = 3;
  fa.lpsaActions = actions;
  if (!::ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) return base::Fail(LastError());
  return {};
}

void setRecoveryFlag(SC_HANDLE svc) {
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  ::ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
}

void registerEventSource() {
  HKEY key = nullptr;
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  const DWORD one = 1, types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  const std::wstring file = L"%SystemRoot%\\System32\\EventCreate.exe";
  ::RegSetValueExW(key, L"CustomSource", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
  ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                   static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  ::RegCloseKey(key);
}

// --- the dispatcher ------------------------------------------------------------

class RequestQueue final : public ControlRequests {
 public:
  std::optional<ChangeRequest> Next() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty(); });
    ChangeRequest r = q_.front();
    q_.pop_front();
    return r;
  }
  void Put(ChangeRequest r) {
    std::lock_guard lock(mu_);
    q_.push_back(r);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> q_;  // guarded by mu_
};

void setStatus(const ServiceStatus& s);

// How long Windows lets the service tear down at shutdown before it goes on
// (the pre-shutdown notice): two child programs hung to their time limit
// and the rest of a teardown.
constexpr DWORD kPreshutdownTimeoutMs = 75'000;

// What the dispatcher's two callbacks share; one service per process.
struct Dispatch {
  // While a stop is pending, progress every second, each report promising
  // the next within ten.
  win::StopProgress progress{setStatus, std::chrono::seconds(1), 10'000};
  ServiceHandler* handler = nullptr;
  std::wstring name;
  RequestQueue requests;
  std::mutex mu;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;  // guarded by mu
  ServiceStatus current;                         // guarded by mu
};
Dispatch* gDispatch = nullptr;  // set before the dispatcher starts

DWORD toWin(SvcState s) {
  switch (s) {
    case SvcState::StartPending: return SERVICE_START_PENDING;
    case SvcState::Running: return SERVICE_RUNNING;
    case SvcState::StopPending: return SERVICE_STOP_PENDING;
    case SvcState::Stopped: return SERVICE_STOPPED;
  }
  return SERVICE_STOPPED;
}

void setStatus(const ServiceStatus& s) {
  std::lock_guard lock(gDispatch->mu);
  gDispatch->current = s;
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = toWin(s.State);
  // Pre-shutdown rather than shutdown alone: the shutdown notice leaves a
  // service seconds at most, too few to put routes and DNS back.
  st.dwControlsAccepted =
      s.AcceptsStopShutdown ? (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN) : 0;
  if (s.ServiceSpecific) {
    st.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    st.dwServiceSpecificExitCode = s.ExitCode;
  } else {
    st.dwWin32ExitCode = s.ExitCode;
  }
  st.dwCheckPoint = s.CheckPoint;
  st.dwWaitHint = s.WaitHint;
  if (gDispatch->statusHandle != nullptr) ::SetServiceStatus(gDispatch->statusHandle, &st);
}

void report(const ServiceStatus& s) { gDispatch->progress.Report(s); }

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
    case SERVICE_CONTROL_INTERROGATE: {
      ServiceStatus cur;
      {
        std::lock_guard lock(gDispatch->mu);
        cur = gDispatch->current;
      }
      const DWORD cmd = control == SERVICE_CONTROL_PRESHUTDOWN ? kControlShutdown : control;
      gDispatch->requests.Put(ChangeRequest{.Cmd = cmd, .CurrentStatus = cur});
      return NO_ERROR;
    }
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  SERVICE_STATUS_HANDLE h = ::RegisterServiceCtrlHandlerExW(gDispatch->name.c_str(), controlHandler, nullptr);
  if (h == nullptr) {
    base::Logf("[vantelsvc] RegisterServiceCtrlHandlerEx: {}", LastError());
    return;
  }
  {
    std::lock_guard lock(gDispatch->mu);
    gDispatch->statusHandle = h;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(win::Narrow(argv[i]));
  // This thread is the dispatcher's own thread for the service.
  const ExecuteResult r = gDispatch->handler->Execute(args, gDispatch->requests, report);
  ServiceStatus stopped{.State = SvcState::Stopped, .ExitCode = r.exitCode, .ServiceSpecific = r.hasServiceExitCode};
  report(stopped);
}

}  // namespace

base::Status RunServiceDispatcher(std::string_view name, ServiceHandler& handler) {
  static Dispatch d;
  d.handler = &handler;
  d.name = Widen(name);
  gDispatch = &d;
  SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), serviceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) {
    return base::Fail(base::Error::Wrap("StartServiceCtrlDispatcher", LastError()));
  }
  return {};
}

// --- the verbs -------------------------------------------------------------------

base::Status installService() {
  wchar_t buf[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  if (n == 0 || n >= std::size(buf)) return base::Fail(LastError());
  // The program's own path, quoted when it holds blanks, with no arguments:
  // the service manager starts it in service mode.
  const std::wstring binPath = win::QuoteArg(std::wstring(buf, n));

  auto scm = connectScm();
  if (!scm) return base::Fail(base::Error::Wrap("connect SCM", scm.error()));
  ScHandle created(::CreateServiceW((*scm)->get(), Widen(kServiceName).c_str(), Widen(kServiceDisplayName).c_str(),
                                    SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                    SERVICE_ERROR_NORMAL, binPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  const DWORD createError = created ? ERROR_SUCCESS : ::GetLastError();
  if (!created && createError != ERROR_SERVICE_EXISTS) {
    return base::Fail(base::Error::Wrap("create service", win::SysError(createError)));
  }
  std::wstring desc = Widen(kServiceDescription);
  SERVICE_DESCRIPTIONW sd{desc.data()};
  if (created) {
    if (!::ChangeServiceConfig2W(created.get(), SERVICE_CONFIG_DESCRIPTION, &sd)) {
      const base::Error cause = LastError();
      ::DeleteService(created.get());
      return base::Fail(base::Error::Wrap("create service", cause));
    }
  }
  // Registered already (an upgrade installs over the running product): the
  // registration is made to say what a new one would, pointing at this
  // program. The service goes on running the old file until it restarts.
  ScHandle existing(created ? nullptr
                            : ::OpenServiceW((*scm)->get(), Widen(kServiceName).c_str(), SERVICE_ALL_ACCESS));
  if (!created) {
    if (!existing) return base::Fail(base::Error::Wrap("open service", LastError()));
    const wchar_t noDependencies[2] = {L'\0', L'\0'};
    if (!::ChangeServiceConfigW(existing.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                binPath.c_str(), L"", nullptr, noDependencies, L"LocalSystem", L"",
                                Widen(kServiceDisplayName).c_str()) ||
        !::ChangeServiceConfig2W(existing.get(), SERVICE_CONFIG_DESCRIPTION, &sd)) {
      return base::Fail(base::Error::Wrap("update service", LastError()));
    }
  }
  const ScHandle& svc = created ? created : existing;
  (void)setRecovery(svc.get());
  setRecoveryFlag(svc.get());
  SERVICE_PRESHUTDOWN_INFO pre{kPreshutdownTimeoutMs};
  if (!::ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, &pre)) {
    base::Logf("[vantelsvc] install: pre-shutdown time: {}", LastError());
  }
  registerEventSource();
  return {};
}

base::Status uninstallService() {
  auto scm = connectScm();
  if (!scm) return base::Fail(base::Error::Wrap("connect SCM", scm.error()));
  auto svc = openService((*scm)->get());
  if (!svc) return base::Fail(base::Error::Wrap("open service", svc.error()));
  // A service that is not running is no obstacle.
  SERVICE_STATUS st{};
  ::ControlService((*svc)->get(), SERVICE_CONTROL_STOP, &st);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (!::DeleteService((*svc)->get())) return base::Fail(base::Error::Wrap("delete service", LastError()));
  ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventSourceKey);
  return {};
}

namespace {

// Waits until a started service runs or has stopped again, so a start that
// fails (its pipe's name taken, say) is an error here rather than a service
// that quietly is not there.
base::Status awaitStart(SC_HANDLE svc) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    SERVICE_STATUS_PROCESS st{};
    DWORD need = 0;
    if (!::QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &need)) {
      return base::Fail(base::Error::Wrap("query status", LastError()));
    }
    if (st.dwCurrentState == SERVICE_RUNNING) return {};
    if (st.dwCurrentState == SERVICE_STOPPED) {
      const std::string code = st.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR
                                   ? fmt::format("service exit code {}", st.dwServiceSpecificExitCode)
                                   : win::ErrorText(st.dwWin32ExitCode);
      return base::Fail(fmt::format("the service stopped while starting ({}); its log says why", code));
    }
    if (std::chrono::steady_clock::now() >= deadline) return base::Fail("the service did not finish starting in 30s");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

base::Status controlService(std::string_view verb) {
  auto scm = connectScm();
  if (!scm) return base::Fail(scm.error());
  auto svc = openService((*scm)->get());
  if (!svc) return base::Fail(svc.error());
  if (verb == "start") {
    if (!::StartServiceW((*svc)->get(), 0, nullptr)) return base::Fail(LastError());
    return awaitStart((*svc)->get());
  }
  if (verb == "stop") {
    SERVICE_STATUS st{};
    if (!::ControlService((*svc)->get(), SERVICE_CONTROL_STOP, &st)) return base::Fail(LastError());
    return {};
  }
  return base::Fail(fmt::format("unknown control: {}", verb));
}

void applyRecoveryActions() {
  auto scm = connectScm();
  if (!scm) {
    base::Logf("[vantelsvc] recovery: connect SCM: {}", scm.error());
    return;
  }
  auto svc = openService((*scm)->get());
  if (!svc) {
    base::Logf("[vantelsvc] recovery: open service: {}", svc.error());
    return;
  }
  if (auto st = setRecovery((*svc)->get()); !st) base::Logf("[vantelsvc] recovery: set actions: {}", st.error());
  setRecoveryFlag((*svc)->get());
}

// --- the event log -----------------------------------------------------------------

namespace {

class WinEventLog final : public EventLog {
 public:
  explicit WinEventLog(HANDLE h) : h_(h) {}
  ~WinEventLog() override { ::DeregisterEventSource(h_); }
  void Info(uint32_t id, std::string_view text) override { write(EVENTLOG_INFORMATION_TYPE, id, text); }
  void Warning(uint32_t id, std::string_view text) override { write(EVENTLOG_WARNING_TYPE, id, text); }
  void Error(uint32_t id, std::string_view text) override { write(EVENTLOG_ERROR_TYPE, id, text); }

 private:
  void write(WORD type, uint32_t id, std::string_view text) {
    const std::wstring w = Widen(text);
    const wchar_t* strings[1] = {w.c_str()};
    ::ReportEventW(h_, type, 0, id, nullptr, 1, 0, strings, nullptr);
  }
  HANDLE h_;  // owned
};

}  // namespace

base::Result<std::unique_ptr<EventLog>> OpenEventLog(std::string_view source) {
  HANDLE h = ::RegisterEventSourceW(nullptr, Widen(source).c_str());
  if (h == nullptr) return base::Fail(base::Error::Wrap("RegisterEventSource", LastError()));
  return std::unique_ptr<EventLog>(new WinEventLog(h));
}

// --- the console's stop requests ("run") ------------------------------------------

namespace {

// Ctrl-C and Ctrl-Break come as "SIGINT", closing the console, log-off and
// shutdown as "SIGTERM"; both take the same way out. One StopSignals at a
// time per process, so the state is process-wide (the object's descriptor
// fields are a POSIX matter and stay unused here).
struct ConsoleStops {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> pending;  // guarded by mu
  bool cancelled = false;           // guarded by mu
};
ConsoleStops& consoleStops() {
  static ConsoleStops* s = new ConsoleStops();  // never destroyed: the handler may run during exit
  return *s;
}

BOOL WINAPI consoleHandler(DWORD type) {
  const bool interrupt = type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT;
  {
    ConsoleStops& s = consoleStops();
    std::lock_guard lock(s.mu);
    s.pending.push_back(interrupt ? "SIGINT" : "SIGTERM");
    s.cv.notify_all();
  }
  // After a close, log-off or shutdown the system ends the process as soon
  // as this returns: give the teardown its time (the system allows about
  // five seconds); the process exits from main meanwhile.
  if (!interrupt) std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  return TRUE;
}

}  // namespace

// Windows has no such signal: a send on a reset socket or pipe only fails.
void IgnoreBrokenPipe() {}

void StopSignals::Block() {}

StopSignals::StopSignals() {
  ConsoleStops& s = consoleStops();
  {
    std::lock_guard lock(s.mu);
    s.pending.clear();
    s.cancelled = false;
  }
  ::SetConsoleCtrlHandler(consoleHandler, TRUE);
}

StopSignals::~StopSignals() { ::SetConsoleCtrlHandler(consoleHandler, FALSE); }

std::optional<std::string> StopSignals::Wait() {
  ConsoleStops& s = consoleStops();
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.cancelled || !s.pending.empty(); });
  if (s.cancelled) return std::nullopt;
  std::string name = s.pending.front();
  s.pending.pop_front();
  return name;
}

void StopSignals::Cancel() {
  ConsoleStops& s = consoleStops();
  std::lock_guard lock(s.mu);
  s.cancelled = true;
  s.cv.notify_all();
}

}  // namespace platform
