/*
 * Puts SIDs, accounts and the holder of a named pipe into words, and turns on privileges in the
 * process token. The text functions build on one another: the pipe's owner goes through the
 * account lookup, which starts from the SID's string form. They report trouble inside the returned
 * text, while enabling a privilege returns a status. No state is kept between calls.
 */
#include "platform/windows/security_windows.h"

#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include <fmt/format.h>

#include "platform/windows/win_text.h"

namespace platform::win {

std::string SidString(void* sid) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(static_cast<PSID>(sid), &text)) return "?";
  std::string out = Narrow(text);
  ::LocalFree(text);
  return out;
}

std::string AccountText(void* sid) {
  if (sid == nullptr || !::IsValidSid(static_cast<PSID>(sid))) return "an unknown account";
  std::string out = SidString(sid);
  wchar_t name[256], domain[256];
  DWORD nameLen = 256, domainLen = 256;
  SID_NAME_USE use;
  if (::LookupAccountSidW(nullptr, static_cast<PSID>(sid), name, &nameLen, domain, &domainLen, &use)) {
    // On success domainLen excludes the terminator, so 0 means the account has no domain: S-1-1-0
    // gives "S-1-1-0 (Everyone)" on an English system.
    out += domainLen > 0 ? fmt::format(" ({}\\{})", Narrow(domain), Narrow(name)) : fmt::format(" ({})", Narrow(name));
  }
  return out;
}

base::Status EnablePrivilege(const wchar_t* name) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    return base::Fail(LastError());
  }
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!::LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid)) {
    // Taken before CloseHandle, which may overwrite the thread's last error.
    const base::Error e = LastError();
    ::CloseHandle(token);
    return base::Fail(e);
  }
  // Succeeds also when nothing was enabled; ERROR_NOT_ALL_ASSIGNED says so.
  const BOOL ok = ::AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
  const DWORD err = ::GetLastError();
  ::CloseHandle(token);
  if (!ok || err != ERROR_SUCCESS) return base::Fail(SysError(err));
  return {};
}

std::string DescribePipeHolder(const std::wstring& name) {
  // Identification only: the holder may learn who asks but cannot act as
  // us. Nothing is read or written.
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD err = ERROR_SUCCESS;
  // At most two opens: only a busy pipe earns another, after waiting up to 500 ms for a free
  // instance.
  for (int i = 0; i < 2; ++i) {
    // READ_CONTROL is what the owner query below needs. Without SECURITY_SQOS_PRESENT the
    // identification level would be ignored.
    h = ::CreateFileW(name.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                      SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    err = ::GetLastError();
    if (err != ERROR_PIPE_BUSY || !::WaitNamedPipeW(name.c_str(), 500)) break;
  }
  if (h == INVALID_HANDLE_VALUE) return fmt::format("its holder cannot be asked: {}", ErrorText(err));
  std::string out;
  ULONG pid = 0;
  if (::GetNamedPipeServerProcessId(h, &pid)) {
    out = fmt::format("process {}", pid);
    HANDLE p = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (p != nullptr) {
      std::wstring image(32768, L'\0');
      // Goes in as the buffer's size and comes back as the path's length without terminator, so
      // the resize drops the unused tail.
      DWORD len = static_cast<DWORD>(image.size());
      if (::QueryFullProcessImageNameW(p, 0, image.data(), &len)) {
        image.resize(len);
        out += fmt::format(" ({})", Narrow(image));
      }
      ::CloseHandle(p);
    }
  } else {
    out = "an unknown process";
  }
  // Will point into sd, so sd is freed only after AccountText has used it.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc =
      ::GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (rc == ERROR_SUCCESS) {
    out += ", owned by " + AccountText(owner);
  } else {
    out += fmt::format(", owner unreadable ({})", ErrorText(rc));
  }
  if (sd != nullptr) ::LocalFree(sd);
  ::CloseHandle(h);
  return out;
}

}  // namespace platform::win
