// The service's state files on Windows: in the service's ProgramData folder
// (shared with the log, whose access list lets only SYSTEM and
// Administrators write there), each file with a protected access list of
// its own, SYSTEM and Administrators only, so no user may even read it.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <string>

#include <fmt/format.h>

#include "platform/log_file.h"
#include "platform/state_file.h"
#include "platform/windows/log_file_windows.h"
#include "platform/windows/win_text.h"

namespace platform {
namespace {

using win::LastError;
using win::Narrow;
using win::SysError;
using win::Widen;

constexpr const wchar_t* kStateFileSddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

class WinStateFile final : public StateFile {
 public:
  explicit WinStateFile(HANDLE h) : h_(h) {}
  ~WinStateFile() override { ::CloseHandle(h_); }

  base::Result<std::string> ReadAll() override {
    std::string out;
    char buf[8192];
    for (uint64_t off = 0;;) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(off);
      at.OffsetHigh = static_cast<DWORD>(off >> 32);
      DWORD n = 0;
      if (!::ReadFile(h_, buf, sizeof buf, &n, &at)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) return out;
        return base::Fail(LastError());
      }
      if (n == 0) return out;
      out.append(buf, n);
      off += n;
    }
  }

  base::Status Append(std::string_view bytes) override {
    while (!bytes.empty()) {
      DWORD n = 0;
      if (!::WriteFile(h_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr)) {
        return base::Fail(LastError());
      }
      bytes.remove_prefix(n);
    }
    if (!::FlushFileBuffers(h_)) return base::Fail(LastError());
    return {};
  }

 private:
  HANDLE h_;
};

}  // namespace

std::string DefaultStateDir() {
  PWSTR path = nullptr;
  std::string dir = "C:\\ProgramData";
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path)) && path != nullptr) {
    dir = Narrow(path);
  }
  ::CoTaskMemFree(path);
  return dir + "\\VANTEL VPN";
}

std::string StatePath(const std::string& dir, const std::string& name) { return dir + "\\" + name; }

// The same folder as the log's: made, checked and locked down the same way.
base::Status MakeStateDir(const std::string& dir) { return MakeLogDir(dir); }

base::Result<std::unique_ptr<StateFile>> OpenStateFile(const std::string& path, bool create,
                                                       std::chrono::milliseconds lockWait) {
  void* sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kStateFileSddl, SDDL_REVISION_1, &sd, nullptr)) {
    return base::Fail(base::Error::Wrap("security descriptor", LastError()));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  // No sharing of reading or writing: while one process holds the file,
  // nobody else opens it. Deleting is shared, so the holder can remove the
  // file it still holds (RemoveStateFile) and let go of it afterwards.
  const auto deadline = std::chrono::steady_clock::now() + lockWait;
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD openErr = 0;
  for (;;) {
    h = ::CreateFileW(Widen(path).c_str(), GENERIC_READ | FILE_APPEND_DATA | READ_CONTROL | WRITE_DAC,
                      FILE_SHARE_DELETE, &sa,
                      create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                      nullptr);
    openErr = ::GetLastError();
    if (h != INVALID_HANDLE_VALUE || openErr != ERROR_SHARING_VIOLATION ||
        std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    ::Sleep(50);
  }
  ::LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) {
    if (!create && (openErr == ERROR_FILE_NOT_FOUND || openErr == ERROR_PATH_NOT_FOUND)) {
      return std::unique_ptr<StateFile>();
    }
    if (openErr == ERROR_SHARING_VIOLATION) return base::Fail(fmt::format("{} is in use by another process", path));
    return base::Fail(SysError(openErr));
  }
  auto file = std::make_unique<WinStateFile>(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return base::Fail(LastError());
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      info.nNumberOfLinks > 1) {
    return base::Fail(fmt::format("{} is not a plain file (a link or a folder)", path));
  }
  PSID owner = nullptr;
  void* current = nullptr;
  const DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                     nullptr, &current);
  if (rc != ERROR_SUCCESS) return base::Fail(base::Error::Wrap("read owner", SysError(rc)));
  const bool trusted = TrustedOwner(owner);
  ::LocalFree(current);
  if (!trusted) return base::Fail(fmt::format("{} is not owned by SYSTEM, Administrators or this account", path));
  // The access list again, on a file that existed (and may have been
  // loosened) as on one just made.
  void* want = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kStateFileSddl, SDDL_REVISION_1, &want, nullptr)) {
    return base::Fail(base::Error::Wrap("security descriptor", LastError()));
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(want, &present, &dacl, &defaulted);
  const DWORD set = ::SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, dacl, nullptr);
  ::LocalFree(want);
  if (set != ERROR_SUCCESS) return base::Fail(base::Error::Wrap("set access list", SysError(set)));
  return std::unique_ptr<StateFile>(std::move(file));
}

base::Status RemoveStateFile(const std::string& path) {
  if (!::DeleteFileW(Widen(path).c_str())) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return base::Fail(SysError(err));
  }
  return {};
}

}  // namespace platform
