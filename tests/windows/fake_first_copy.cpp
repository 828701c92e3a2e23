// A first copy of vantelui.exe as a second start finds it when the first
// runs elevated and the second does not: its single-instance guard exists
// but may not be opened (an access list for SYSTEM only stands in for the
// elevated token's), and its hand-over window answers. Prints
// "guard denies" (or "guard opens" where the system does not enforce the
// list), then "ready"; prints "handed over" for each hand-over message,
// until standard input ends.
#include <windows.h>
// After windows.h.
#include <sddl.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace {

constexpr ULONG_PTR kHandOverTag = 0x56504e31;

LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_COPYDATA) {
    const auto* cd = reinterpret_cast<const COPYDATASTRUCT*>(l);
    if (cd == nullptr || cd->dwData != kHandOverTag) return FALSE;
    std::printf("handed over\n");
    std::fflush(stdout);
    return TRUE;
  }
  return ::DefWindowProcW(h, msg, w, l);
}

}  // namespace

int main() {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)", SDDL_REVISION_1, &sd, nullptr)) {
    return 1;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE guard = ::CreateMutexW(&sa, FALSE, L"Local\\com.vantel.VantelVpn");
  if (guard == nullptr || ::GetLastError() == ERROR_ALREADY_EXISTS) {
    std::printf("guard taken already\n");
    return 1;
  }
  HANDLE again = ::CreateMutexW(nullptr, FALSE, L"Local\\com.vantel.VantelVpn");
  std::printf(again == nullptr && ::GetLastError() == ERROR_ACCESS_DENIED ? "guard denies\n" : "guard opens\n");
  if (again != nullptr) ::CloseHandle(again);

  HINSTANCE inst = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = Proc;
  wc.hInstance = inst;
  wc.lpszClassName = L"VantelUiHandOver";
  ::RegisterClassExW(&wc);
  HWND h = ::CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, inst, nullptr);
  if (h == nullptr) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  const DWORD self = ::GetCurrentThreadId();
  std::thread([self] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    ::PostThreadMessageW(self, WM_QUIT, 0, 0);
  }).detach();
  MSG m;
  while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
  ::CloseHandle(guard);
  ::LocalFree(sd);
  return 0;
}
