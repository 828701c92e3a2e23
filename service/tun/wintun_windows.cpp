// The wintun loader and wait primitives on Windows: wintun.dll loaded with
// LoadLibraryExW from the program's folder and System32 only (never the
// current folder or PATH, where anyone could plant a DLL that would run as
// Local System), GetLastError as the last error, an event for the wake-up;
// the adapter's index through the IP Helper functions, its MTU with netsh.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/windows/win_text.h"
#include "service/tun/wintun.h"

namespace tun {
namespace {

namespace fs = std::filesystem;

void LogDriverMessage(WintunLogLevel, uint64_t, const char16_t* message) {
  base::Logf("[vantelsvc] wintun: {}", platform::win::Narrow(reinterpret_cast<const wchar_t*>(message)));
}

template <typename F>
base::Status Resolve(HMODULE lib, const char* name, F& slot) {
  FARPROC p = ::GetProcAddress(lib, name);
  if (p == nullptr) {
    return base::Fail(base::Error::Wrap(fmt::format("Error getting {} address", name), platform::win::LastError()));
  }
  slot = reinterpret_cast<F>(reinterpret_cast<void*>(p));
  return {};
}

base::Result<std::shared_ptr<const WintunFunctions>> Bind(HMODULE lib) {
  auto f = std::make_shared<WintunFunctions>();
  base::Status st;
  if (!(st = Resolve(lib, "WintunCreateAdapter", f->CreateAdapter)) ||
      !(st = Resolve(lib, "WintunCloseAdapter", f->CloseAdapter)) ||
      !(st = Resolve(lib, "WintunStartSession", f->StartSession)) ||
      !(st = Resolve(lib, "WintunEndSession", f->EndSession)) ||
      !(st = Resolve(lib, "WintunGetReadWaitEvent", f->GetReadWaitEvent)) ||
      !(st = Resolve(lib, "WintunReceivePacket", f->ReceivePacket)) ||
      !(st = Resolve(lib, "WintunReleaseReceivePacket", f->ReleaseReceivePacket)) ||
      !(st = Resolve(lib, "WintunAllocateSendPacket", f->AllocateSendPacket)) ||
      !(st = Resolve(lib, "WintunSendPacket", f->SendPacket)) ||
      !(st = Resolve(lib, "WintunSetLogger", f->SetLogger)) ||
      !(st = Resolve(lib, "WintunGetAdapterLUID", f->GetAdapterLUID))) {
    ::FreeLibrary(lib);
    return base::Fail(st.error());
  }
  // The library stays loaded for the life of the process.
  f->SetLogger(&LogDriverMessage);
  return std::shared_ptr<const WintunFunctions>(std::move(f));
}

base::unexpected<base::Error> LoadError(const base::Error& why) {
  return base::Fail(base::Error::Wrap(fmt::format("Error loading {} DLL", WintunLibraryName()),
                                      base::Error::Wrap("Unable to load library", why)));
}

std::wstring ProgramFolder() {
  wchar_t buf[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return fs::path(std::wstring(buf, n)).parent_path().wstring();
}

std::wstring SystemFolder() {
  wchar_t buf[MAX_PATH];
  return std::wstring(buf, ::GetSystemDirectoryW(buf, MAX_PATH));
}

}  // namespace

const char* WintunLibraryName() { return "wintun.dll"; }

std::vector<std::string> DefaultLibraryFolders() {
  return {platform::win::Narrow(ProgramFolder()), platform::win::Narrow(SystemFolder())};
}

base::Result<std::shared_ptr<const WintunFunctions>> LoadWintunFrom(const std::vector<std::string>& folders) {
  const std::wstring name = platform::win::Widen(WintunLibraryName());
  base::Error why = platform::win::SysError(ERROR_MOD_NOT_FOUND);
  for (const std::string& folder : folders) {
    const fs::path path = fs::path(platform::win::Widen(folder)) / name;
    std::error_code ec;
    if (!path.is_absolute() || !fs::exists(path, ec)) continue;
    // Its own dependencies come from its folder and System32 only.
    HMODULE lib = ::LoadLibraryExW(path.c_str(), nullptr,
                                   LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (lib != nullptr) return Bind(lib);
    return LoadError(platform::win::LastError());  // there but unusable: no other copy is tried
  }
  return LoadError(why);
}

base::Result<std::shared_ptr<const WintunFunctions>> DefaultWintun() {
  static std::mutex mu;
  static std::shared_ptr<const WintunFunctions> loaded;  // guarded by mu
  std::lock_guard lock(mu);
  if (loaded) return loaded;
  // The program's folder, then System32; the current folder and PATH are
  // never searched.
  HMODULE lib = ::LoadLibraryExW(platform::win::Widen(WintunLibraryName()).c_str(), nullptr,
                                 LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (lib == nullptr) return LoadError(platform::win::LastError());
  auto r = Bind(lib);
  if (r) loaded = *r;
  return r;
}

base::Result<uint32_t> InterfaceIndexOf(uint64_t luid) {
  NET_LUID id;
  id.Value = luid;
  NET_IFINDEX index = 0;
  if (const DWORD rc = ::ConvertInterfaceLuidToIndex(&id, &index); rc != NO_ERROR) {
    return base::Fail(base::Error::Wrap("interface index", platform::win::SysError(rc)));
  }
  return static_cast<uint32_t>(index);
}

// netsh rather than SetIpInterfaceEntry: the same change, and one that
// Wine, where the Windows build is tested end to end, can also make (its IP
// Helper has no Get/SetIpInterfaceEntry, and calling one ends the process).
base::Status SetAdapterMtu(base::ProcessRunner& runner, uint32_t index, uint32_t mtu) {
  base::RunOutput out = runner.Collected("netsh", {"interface", "ipv4", "set", "subinterface", std::to_string(index),
                                                   fmt::format("mtu={}", mtu), "store=active"});
  if (!out.status) {
    return base::Fail(base::Error::WithCause(
        fmt::format("set the adapter's MTU to {}: {}: {}", mtu, out.status.error(), out.output), out.status.error()));
  }
  return {};
}

uint32_t LastSystemError() { return ::GetLastError(); }

base::Error SystemError(uint32_t code) { return platform::win::SysError(code); }

base::Result<std::unique_ptr<WakeEvent>> WakeEvent::Create() {
  HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (h == nullptr) return base::Fail(base::Error::Wrap("CreateEvent", platform::win::LastError()));
  return std::unique_ptr<WakeEvent>(new WakeEvent(reinterpret_cast<intptr_t>(h)));
}

WakeEvent::~WakeEvent() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

void WakeEvent::Signal() { ::SetEvent(reinterpret_cast<HANDLE>(handle_)); }

base::Result<bool> WakeEvent::WaitWith(void* readWaitEvent) {
  HANDLE waits[2] = {static_cast<HANDLE>(readWaitEvent), reinterpret_cast<HANDLE>(handle_)};
  const DWORD r = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  if (r == WAIT_OBJECT_0 + 1) return true;
  if (r == WAIT_OBJECT_0) return false;
  return base::Fail(base::Error::Wrap("wait for packets", platform::win::LastError()));
}

}  // namespace tun
