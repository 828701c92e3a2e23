// The service's log folder and file on Windows. The folder gets its own
// protected access list (SYSTEM and Administrators full control, Users read)
// instead of inheriting ProgramData's, which lets every user create folders
// and files: a user must not be able to keep a folder they made before the
// service, loosen it, or plant a link where the service (as Local System)
// will write.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/gotext.h"

#include "platform/log_file.h"
#include "platform/windows/log_file_windows.h"
#include "platform/windows/security_windows.h"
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

namespace {

// The owner of an open file or folder; "" and false when unreadable.
bool OwnerOf(HANDLE h, LocalMem& holder, PSID* owner) {
  *owner = nullptr;
  return ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr, nullptr, nullptr,
                           reinterpret_cast<PSECURITY_DESCRIPTOR*>(&holder.p)) == ERROR_SUCCESS &&
         *owner != nullptr;
}

// Removes the entry at path without following a link in its place, a
// folder with all it holds. The privileges of LocalSystem (backup and
// restore) let it open what another account locked.
bool RemoveTree(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  if (attrs & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return ::DeleteFileW(path.c_str()) != 0;
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    WIN32_FIND_DATAW fd;
    HANDLE f = ::FindFirstFileW((path + L"\\*").c_str(), &fd);
    if (f != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = fd.cFileName;
        if (name != L"." && name != L"..") RemoveTree(path + L"\\" + name);
      } while (::FindNextFileW(f, &fd));
      ::FindClose(f);
    }
  }
  // A link to a folder goes as the link itself.
  return ::RemoveDirectoryW(path.c_str()) != 0;
}

// The folder was made by another account: it becomes ours (owner, access
// list) and everything in it that is not ours goes, since that account could
// still change what it made. Answers what was done, or why it failed.
base::Result<std::string> TakeBack(const std::wstring& dir, const std::string& dirUtf8, std::string formerOwner,
                                   PACL dacl) {
  // LocalSystem holds these; elsewhere they may be missing, and the steps
  // below then fail with the reason.
  (void)win::EnablePrivilege(SE_TAKE_OWNERSHIP_NAME);
  (void)win::EnablePrivilege(SE_RESTORE_NAME);
  (void)win::EnablePrivilege(SE_BACKUP_NAME);
  if (formerOwner.empty()) {
    // Its access list shut us out; the backup privilege reads it anyway.
    formerOwner = "an account whose name cannot be read";
    Handle h(::CreateFileW(dir.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    LocalMem holder;
    PSID owner = nullptr;
    if (h.valid() && OwnerOf(h.get(), holder, &owner)) formerOwner = win::AccountText(owner);
  }
  {
    Handle h(::CreateFileW(dir.c_str(), WRITE_OWNER | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return base::Fail(base::Error::Wrap("take ownership", LastError()));
    BYTE sidBuf[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sidBuf;
    if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, sidBuf, &sidSize)) return base::Fail(LastError());
    DWORD rc = ::SetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sidBuf, nullptr, nullptr,
                                 nullptr);
    if (rc == ERROR_INVALID_OWNER) {
      // Not LocalSystem and no restore privilege: this account then.
      HANDLE token = nullptr;
      std::vector<BYTE> buf;
      if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        DWORD need = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &need);
        buf.resize(need);
        if (need == 0 || !::GetTokenInformation(token, TokenUser, buf.data(), need, &need)) buf.clear();
        ::CloseHandle(token);
      }
      if (!buf.empty()) {
        rc = ::SetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                               reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, nullptr, nullptr, nullptr);
      }
    }
    if (rc != ERROR_SUCCESS) return base::Fail(base::Error::Wrap("take ownership", SysError(rc)));
  }
  {
    // As its owner now, the access list is ours to set.
    Handle h(::CreateFileW(dir.c_str(), WRITE_DAC | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return base::Fail(base::Error::Wrap("set access list", LastError()));
    const DWORD rc = ::SetSecurityInfo(h.get(), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) return base::Fail(base::Error::Wrap("set access list", SysError(rc)));
  }
  std::vector<std::string> removed, stuck;
  WIN32_FIND_DATAW fd;
  HANDLE f = ::FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (f != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = fd.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = dir + L"\\" + name;
      bool ours = false;
      {
        Handle e(::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        LocalMem holder;
        PSID owner = nullptr;
        ours = e.valid() && (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
               OwnerOf(e.get(), holder, &owner) && TrustedOwner(owner);
      }
      if (ours) continue;
      (RemoveTree(path) ? removed : stuck).push_back(Narrow(name));
    } while (::FindNextFileW(f, &fd));
    ::FindClose(f);
  }
  auto list = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& n : v) out += (out.empty() ? "" : ", ") + base::Quote(n);
    return out;
  };
  if (!stuck.empty()) {
    return base::Fail(fmt::format("{} was made by {}; taken back, but what that account put in it cannot be removed: {}",
                                  dirUtf8, formerOwner, list(stuck)));
  }
  std::string note = fmt::format("{} was made by {}; taken back (owner and access list reset)", dirUtf8, formerOwner);
  if (!removed.empty()) note += "; removed what that account put in it: " + list(removed);
  return note;
}

}  // namespace

base::Status MakeLogDir(const std::string& dirUtf8, std::string* recovered) {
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
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd.p, &present, &dacl, &defaulted);

  // It exists: it must be a real folder (not a link to somewhere else). If
  // SYSTEM, Administrators or this account made it, it only gets our access
  // list again, in case it was loosened; if anybody else did, it is taken
  // back. Its own access list may shut us out: then it is not ours either.
  const DWORD attrs = ::GetFileAttributesW(dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return base::Fail(LastError());
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return base::Fail(fmt::format("{} is a link, not a folder", dirUtf8));
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return base::Fail(fmt::format("{} is not a folder", dirUtf8));
  std::string formerOwner;
  {
    Handle h(::CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.valid()) {
      BY_HANDLE_FILE_INFORMATION info{};
      if (!::GetFileInformationByHandle(h.get(), &info)) return base::Fail(LastError());
      if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return base::Fail(fmt::format("{} is a link, not a folder", dirUtf8));
      }
      LocalMem current;
      PSID owner = nullptr;
      if (OwnerOf(h.get(), current, &owner)) {
        if (TrustedOwner(owner)) {
          const DWORD rc = ::SetSecurityInfo(h.get(), SE_FILE_OBJECT,
                                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                             nullptr, dacl, nullptr);
          if (rc != ERROR_SUCCESS) return base::Fail(base::Error::Wrap("set access list", SysError(rc)));
          return {};
        }
        formerOwner = win::AccountText(owner);
      }
    } else if (::GetLastError() != ERROR_ACCESS_DENIED) {
      return base::Fail(LastError());
    }
  }
  auto note = TakeBack(dir, dirUtf8, formerOwner, dacl);
  if (!note) return base::Fail(note.error());
  if (recovered != nullptr) *recovered = *note;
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
