// The service's log folder and file on Windows. The folder gets its own
// protected access list (SYSTEM and Administrators full control, Users read)
// instead of inheriting ProgramData's, which lets every user create folders
// and files: a user must not be able to pre-create the folder, loosen it, or
// plant a link where the service (as Local System) will write.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/log_file.h"
#include "platform/windows/log_file_windows.h"
#include "platform/windows/win_text.h"

namespace platform {
namespace {

using win::LastError;
using win::Narrow;
using win::SysError;
using win::Widen;

struct LocalMem {
  void* p = nullptr;
  ~LocalMem() {
    if (p != nullptr) ::LocalFree(p);
  }
};

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }

 private:
  HANDLE h_;
};

std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string out = Narrow(text);
  ::LocalFree(text);
  return out;
}

base::Status CreateParents(const std::wstring& dir) {
  // Every folder above the log folder, with the security it inherits; the
  // drive or share root is never created.
  for (size_t pos = dir.find_first_of(L"\\/", 3); pos != std::wstring::npos; pos = dir.find_first_of(L"\\/", pos + 1)) {
    const std::wstring part = dir.substr(0, pos);
    if (!::CreateDirectoryW(part.c_str(), nullptr)) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED) return base::Fail(SysError(err));
    }
  }
  return {};
}

}  // namespace

// Whether sid is LocalSystem, the built-in Administrators group, or the
// account this process runs as (a folder it made itself; as a service that
// is LocalSystem anyway).
bool TrustedOwner(void* sidp) {
  PSID sid = sidp;
  if (sid == nullptr || !::IsValidSid(sid)) return false;
  if (::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return true;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD need = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &need);
  std::vector<BYTE> buf(need);
  const bool self = need > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), need, &need) &&
                    ::EqualSid(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, sid);
  ::CloseHandle(token);
  return self;
}

const char* LogDirSddl() { return "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"; }

std::string DefaultLogDir() { return "C:\\ProgramData\\VANTEL VPN"; }

base::Status MakeLogDir(const std::string& dirUtf8) {
  std::wstring dir = Widen(dirUtf8);
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  if (auto st = CreateParents(dir); !st) return st;

  LocalMem sd;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(Widen(LogDirSddl()).c_str(), SDDL_REVISION_1,
                                                              reinterpret_cast<PSECURITY_DESCRIPTOR*>(&sd.p),
                                                              nullptr)) {
    return base::Fail(base::Error::Wrap("security descriptor", LastError()));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.p, FALSE};
  if (::CreateDirectoryW(dir.c_str(), &sa)) return {};
  const DWORD err = ::GetLastError();
  if (err != ERROR_ALREADY_EXISTS) return base::Fail(SysError(err));

  // It exists: it must be a real folder (not a link to somewhere else),
  // owned by SYSTEM or Administrators, so nobody else made it; then it gets
  // our access list again, in case it was loosened.
  Handle h(::CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return base::Fail(LastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return base::Fail(LastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return base::Fail(fmt::format("{} is a link, not a folder", dirUtf8));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return base::Fail(fmt::format("{} is not a folder", dirUtf8));
  PSID owner = nullptr;
  LocalMem current;
  DWORD rc = ::GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                               nullptr, reinterpret_cast<PSECURITY_DESCRIPTOR*>(&current.p));
  if (rc != ERROR_SUCCESS) return base::Fail(base::Error::Wrap("read owner", SysError(rc)));
  if (!TrustedOwner(owner)) {
    return base::Fail(
        fmt::format("{} is owned by {}, not by SYSTEM, Administrators or this account", dirUtf8, SidText(owner)));
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd.p, &present, &dacl, &defaulted);
  rc = ::SetSecurityInfo(h.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                         nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return base::Fail(base::Error::Wrap("set access list", SysError(rc)));
  return {};
}

base::Result<base::LogSink> OpenLogFileSink(const std::string& path) {
  // Append-only access: each WriteFile lands whole at the end, also against
  // a second process appending to the same file. A link planted under the
  // file's name is opened as itself, not followed, and then refused.
  Handle h(::CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return base::Fail(LastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return base::Fail(LastError());
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      info.nNumberOfLinks > 1) {
    return base::Fail("not a plain file (a link or a folder)");
  }
  // Never closed: the file stays open while the process runs.
  HANDLE file = h.release();
  return base::LogSink([file](std::string_view line) {
    DWORD n = 0;
    ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
  });
}

}  // namespace platform
