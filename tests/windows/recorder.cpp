// Stands in for route.exe, netsh.exe and powershell.exe in the Wine prefix
// of the tests: notes its own name (lower case) and arguments as one line in
// C:\vantel-commands.log and succeeds, so a test sees which system commands
// the service ran.
#include <windows.h>
#include <shellapi.h>

#include <cwctype>
#include <string>

#include "platform/windows/win_text.h"

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  const std::wstring self(path, n);
  std::wstring line = self.substr(self.find_last_of(L"\\/") + 1);
  for (wchar_t& c : line) c = static_cast<wchar_t>(std::towlower(c));
  for (int i = 1; i < argc; ++i) line += L" " + std::wstring(argv[i]);
  const std::string text = platform::win::Narrow(line) + "\n";
  HANDLE h = ::CreateFileW(L"C:\\vantel-commands.log", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 2;
  DWORD wrote = 0;
  ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
  ::CloseHandle(h);
  return 0;
}
