// vantelui's window program on Windows: one copy per user session (a named
// mutex in the session's namespace; a second start hands its command line
// to the first copy's hidden hand-over window and ends), the shell with its
// window and web view, the setup step, and the message loop until the
// orderly exit.
#include <windows.h>
// After windows.h.
#include <objbase.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/app.h"
#include "app/commands.h"
#include "app/log.h"
#include "app/shell/win32/win32_shell.h"
#include "platform/installer.h"
#include "platform/windows/win_text.h"

#ifndef VANTEL_TEST_BUILD
#error "the build sets VANTEL_TEST_BUILD"
#endif
#ifndef VANTEL_FLAG_BASE_URL
#error "the build sets VANTEL_FLAG_BASE_URL"
#endif

namespace app {
namespace {

using platform::win::Narrow;
using platform::win::Widen;

// Keys the single-instance guard; "Local\" is the user's session.
constexpr wchar_t kInstanceMutex[] = L"Local\\com.vantel.VantelVpn";
constexpr wchar_t kHandOverClass[] = L"VantelUiHandOver";
// Whether the guard's creation says that another copy holds it: the name
// exists, or it exists and may not be opened, as when the first copy runs
// elevated and this one does not (its access list then admits only
// administrators with elevation and SYSTEM).
bool AnotherCopyRuns(HANDLE mutex, DWORD lastError) {
  if (mutex != nullptr) return lastError == ERROR_ALREADY_EXISTS;
  return lastError == ERROR_ACCESS_DENIED;
}

// What a hand-over message carries (COPYDATASTRUCT's dwData).
constexpr ULONG_PTR kHandOverTag = 0x56504e31;  // "VPN1"
constexpr std::chrono::milliseconds kExitGrace{1000};

std::string ProgramDir() {
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return Narrow(buf.substr(0, buf.find_last_of(L"\\/")));
}

bool EnvOn(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

// A start that fails: the text on standard error, and in a message box when
// there is no standard error to see (a program started from the Start menu
// or at logon), so that a user learns what to do.
int start_failed_shown(const base::Error& e) {
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) {
    ::MessageBoxW(nullptr, Widen("VANTEL VPN could not start: " + e.message()).c_str(), L"VANTEL VPN",
                  MB_OK | MB_ICONERROR);
  }
  return start_failed(e);
}

// The hand-over window's one job: a second start asks to bring "main" back.
// Made as soon as the guard is ours, so a second start never waits for this
// copy's web view; before the app exists there is nothing to do (the window
// is shown and focused when start-up ends) and the hand-over is answered
// done.
LRESULT CALLBACK HandOverProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_COPYDATA) {
    auto* app = reinterpret_cast<App*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
    const auto* cd = reinterpret_cast<const COPYDATASTRUCT*>(l);
    // The command line and folder that came with it are not used.
    if (cd == nullptr || cd->dwData != kHandOverTag) return FALSE;
    if (app != nullptr) on_second_instance(*app);
    return TRUE;
  }
  return ::DefWindowProcW(h, msg, w, l);
}

// How long a second start looks for the first copy's hand-over window,
// which exists moments after the first copy took the guard; the first copy
// may also be a slow start on a busy machine.
constexpr auto kHandOverWait = std::chrono::seconds(60);

// The second start: the command line and working folder go to the first
// copy, which then may take the foreground. Answers once delivered, or
// false when the first copy is gone (the guard is free again: the caller
// then holds it and starts as the first copy) or not found in time.
bool HandOver(HANDLE* guard) {
  std::wstring text = ::GetCommandLineW();
  std::wstring cwd(32768, L'\0');
  cwd.resize(::GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
  text += L'\0';
  text += cwd;
  const auto until = std::chrono::steady_clock::now() + kHandOverWait;
  while (std::chrono::steady_clock::now() < until) {
    HWND target = ::FindWindowExW(HWND_MESSAGE, nullptr, kHandOverClass, nullptr);
    if (target != nullptr) {
      DWORD pid = 0;
      ::GetWindowThreadProcessId(target, &pid);
      ::AllowSetForegroundWindow(pid);
      COPYDATASTRUCT cd{kHandOverTag, static_cast<DWORD>(text.size() * sizeof(wchar_t)), text.data()};
      DWORD_PTR answer = 0;
      if (::SendMessageTimeoutW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cd), SMTO_ABORTIFHUNG, 5000,
                                &answer) &&
          answer == TRUE) {
        return true;
      }
    } else {
      // The first copy may have ended meanwhile: then the guard is ours.
      HANDLE m = ::CreateMutexW(nullptr, FALSE, kInstanceMutex);
      const DWORD err = ::GetLastError();
      if (!AnotherCopyRuns(m, err)) {
        *guard = m;
        return false;
      }
      if (m != nullptr) ::CloseHandle(m);
    }
    ::Sleep(100);
  }
  return true;  // a first copy that never answers: still not two copies
}

}  // namespace

int run_window_app(int, char**) {
  // One copy per session. The handle stays open for the process's life.
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, kInstanceMutex);
  if (AnotherCopyRuns(mutex, ::GetLastError())) {
    if (mutex != nullptr) ::CloseHandle(mutex);
    mutex = nullptr;
    if (HandOver(&mutex)) return 0;
  }
  HINSTANCE inst = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = HandOverProc;
  wc.hInstance = inst;
  wc.lpszClassName = kHandOverClass;
  ::RegisterClassExW(&wc);
  HWND handover = ::CreateWindowExW(0, kHandOverClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, inst, nullptr);
  if (handover == nullptr) return start_failed_shown(base::Error::New("the hand-over window cannot be created"));
  // A second start without elevation reaches a first copy that runs
  // elevated (started by the installer) only if the message may pass.
  ::ChangeWindowMessageFilterEx(handover, WM_COPYDATA, MSGFLT_ALLOW, nullptr);
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  shell::Win32ShellOptions opts;
  opts.resource_dir = ProgramDir() + "\\resources";
  auto data_dir = platform::LocalDataDir();
  if (!data_dir) return start_failed_shown(data_dir.error());
  opts.data_dir = *data_dir + "\\VANTEL VPN\\webview";
  opts.flag_base = VANTEL_FLAG_BASE_URL;
  opts.dev_tools = VANTEL_TEST_BUILD != 0;
  // Tests only: the window and the tray without the web view (no runtime
  // exists where the tests run).
  opts.without_web_view = VANTEL_TEST_BUILD && EnvOn("VANTEL_TEST_NO_WEBVIEW");
  auto created = shell::Win32Shell::Create(std::move(opts));
  if (!created) return start_failed_shown(created.error());
  std::unique_ptr<shell::Win32Shell> sh = std::move(*created);
  if (auto st = sh->WaitForWebView(); !st) return start_failed_shown(st.error());

  Runtime runtime;
  auto app = std::make_unique<App>(*sh, runtime, DefaultConfig(), SystemPlatform());
  sh->SetPageCall(PageCallFor(*app));

  ::SetWindowLongPtrW(handover, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(app.get()));

  if (auto st = setup(*app); !st) return start_failed_shown(st.error());
  const int code = sh->Run();

  ::SetWindowLongPtrW(handover, GWLP_USERDATA, 0);
  ::DestroyWindow(handover);
  sh->Close();
  if (!runtime.ShutdownWithin(kExitGrace)) {
    Log("exit: tasks still running; ending without them");
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  app.reset();
  sh.reset();
  return code;
}

}  // namespace app
