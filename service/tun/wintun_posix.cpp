// The wintun loader and wait primitives on POSIX: dlopen of libwintun.so by
// absolute path (never the library search path), errno as the last error,
// eventfd and poll for the wake-up.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
#include "service/tun/wintun.h"

namespace tun {
namespace {

namespace fs = std::filesystem;

std::string Narrow(const char16_t* s) {
  std::string out;
  if (s == nullptr) return out;
  // The driver's messages are plain text; anything outside ASCII is shown as '?'.
  for (; *s != 0; ++s) out.push_back(*s < 0x80 ? static_cast<char>(*s) : '?');
  return out;
}

// The level and timestamp are dropped, so warnings and errors look like plain information in the
// service log.
void LogDriverMessage(WintunLogLevel, uint64_t, const char16_t* message) {
  base::Logf("[vantelsvc] wintun: {}", Narrow(message));
}

// F is deduced from the table field, so the symbol is cast to whatever type that field has.
// Nothing checks the real signature; name and field must be paired correctly by the caller.
template <typename F>
base::Status Resolve(void* lib, const char* name, F& slot) {
  // Clears any older error, so that the text read after a failed lookup belongs to this one.
  dlerror();
  void* sym = ::dlsym(lib, name);
  if (sym == nullptr) {
    // A symbol may exist with a null address, and then dlerror has nothing to report.
    const char* why = dlerror();
    return base::Fail(fmt::format("Error getting {} address: {}", name, why ? why : "symbol is null"));
  }
  slot = reinterpret_cast<F>(sym);
  return {};
}

}  // namespace

const char* WintunLibraryName() { return "libwintun.so"; }

std::vector<std::string> DefaultLibraryFolders() {
  std::vector<std::string> folders;
  std::error_code ec;
  // The link names the running executable whatever the working directory is: /opt/app/svc gives
  // /opt/app. If it cannot be read, only the system folder remains.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) folders.push_back(exe.parent_path().string());
  folders.push_back("/usr/lib");
  return folders;
}

base::Result<std::shared_ptr<const WintunFunctions>> LoadWintunFrom(const std::vector<std::string>& folders) {
  const std::string name = WintunLibraryName();
  auto loadError = [&](const std::string& why) {
    return base::Fail(base::Error::Wrap(fmt::format("Error loading {} DLL", name),
                                        base::Error::Wrap("Unable to load library", base::Error::New(why))));
  };
  void* lib = nullptr;
  // This reason stands if no folder has the file; a failed dlopen replaces it with its own.
  std::string why = std::strerror(ENOENT);
  for (const std::string& folder : folders) {
    const fs::path path = fs::path(folder) / name;
    std::error_code ec;
    // Relative folders are skipped, as they would depend on the working directory. The error_code
    // overload makes a folder that cannot be examined count as one without the file, instead of
    // throwing.
    if (!path.is_absolute() || !fs::exists(path, ec)) continue;
    // RTLD_NOW makes unresolved functions fail here rather than at their first call, and
    // RTLD_LOCAL keeps the library's symbols from serving other libraries' lookups.
    lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib != nullptr) break;
    const char* err = dlerror();
    why = err ? err : "dlopen failed";
    break;  // the file is there but unusable: do not fall through to another copy
  }
  if (lib == nullptr) return loadError(why);

  auto f = std::make_shared<WintunFunctions>();
  base::Status st;
  // The chain stops at the first missing export, so st names that one: a library with only
  // WintunSetLogger fails on WintunCreateAdapter. The logger is set only after the whole table
  // resolved, and a half-filled table never leaves this function.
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
    ::dlclose(lib);
    return base::Fail(st.error());
  }
  // The library stays loaded for the life of the process.
  f->SetLogger(&LogDriverMessage);
  return std::shared_ptr<const WintunFunctions>(std::move(f));
}

base::Result<std::shared_ptr<const WintunFunctions>> DefaultWintun() {
  static std::mutex mu;
  static std::shared_ptr<const WintunFunctions> loaded;  // guarded by mu
  // Held during the load as well, so simultaneous first callers wait and then share one table.
  std::lock_guard lock(mu);
  if (loaded) return loaded;
  auto r = LoadWintunFrom(DefaultLibraryFolders());
  if (r) loaded = *r;
  return r;
}

base::Result<uint32_t> InterfaceIndexOf(uint64_t luid) {
  // WintunGetAdapterLUID leaves 0 when it finds no index. Larger values must be refused before the
  // cast, which would turn 0x100000002 into interface 2.
  if (luid == 0 || luid > UINT32_MAX) return base::Fail(fmt::format("no interface for LUID {}", luid));
  return static_cast<uint32_t>(luid);
}

base::Status SetAdapterMtu(base::ProcessRunner&, uint32_t, uint32_t) { return {}; }

// errno is per thread and easily overwritten, so call this directly after the failure, before
// logging or cleaning up.
uint32_t LastSystemError() { return static_cast<uint32_t>(errno); }

base::Error SystemError(uint32_t code) {
  // The shim reports the driver's own codes for these two.
  if (code == kErrorNoMoreItems) return base::Error::New("No more data is available.");
  // Must come before strerror, for which 38 is ENOSYS on common Linux platforms.
  if (code == kErrorHandleEOF) return base::Error::New("Reached the end of the file.");
  return base::Error::New(std::strerror(static_cast<int>(code)));
}

base::Result<std::unique_ptr<WakeEvent>> WakeEvent::Create() {
  // The counter starts at zero and nothing in the class reads it back, so one Signal leaves the
  // event signalled for good.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return base::Fail(fmt::format("eventfd: {}", std::strerror(errno)));
  return std::unique_ptr<WakeEvent>(new WakeEvent(fd));
}

// No thread may still be in WaitWith or Signal: the descriptor number can be reused once closed.
WakeEvent::~WakeEvent() { ::close(static_cast<int>(handle_)); }

void WakeEvent::Signal() {
  const uint64_t one = 1;
  // Cannot fail short of a counter overflow, which leaves it signalled anyway.
  (void)!::write(static_cast<int>(handle_), &one, sizeof one);
}

// The pointer is not dereferenced: it carries a descriptor number, as WintunGetReadWaitEvent
// returns it.
base::Result<bool> WakeEvent::WaitWith(void* readWaitEvent) {
  struct pollfd fds[2] = {
      {static_cast<int>(reinterpret_cast<intptr_t>(readWaitEvent)), POLLIN, 0},
      {static_cast<int>(handle_), POLLIN, 0},
  };
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(fmt::format("wait for packets: {}", std::strerror(errno)));
    }
    // Checked first, so closing wins even when packets are waiting too.
    if (fds[1].revents != 0) return true;
    // Returning false here would send the reader back to a descriptor that polls as ready again at
    // once.
    if (fds[0].revents & (POLLERR | POLLNVAL)) return base::Fail("wait for packets: the read event is broken");
    // Nothing was consumed: until the reader empties the queues, the next wait returns
    // immediately.
    return false;
  }
}

}  // namespace tun
