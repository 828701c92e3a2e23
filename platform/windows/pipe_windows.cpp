// The control pipe on Windows: a named pipe, byte mode, remote clients
// rejected, one new instance per client, overlapped I/O with a completion
// event per operation so that a pending read on a client's thread and a
// write from the broadcast thread never wait for each other.
#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/log.h"
#include "platform/pipe.h"
#include "platform/windows/pipe_windows.h"
#include "platform/windows/security_windows.h"
#include "platform/windows/win_text.h"

namespace platform {
namespace win {

void LocalFreeDeleter::operator()(void* p) const {
  if (p != nullptr) ::LocalFree(p);
}

base::Result<SecurityDescriptor> BuildPipeSecurityDescriptor(const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(Widen(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    const base::Error cause = LastError();
    return base::Fail(base::Error::Wrap(fmt::format("parse SDDL {}", base::Quote(sddl)), cause));
  }
  return SecurityDescriptor(sd);
}

}  // namespace win

namespace {

using win::LastError;
using win::SysError;

constexpr DWORD kBufferSize = 4096;

// One overlapped operation's completion record with its own event.
struct Overlapped {
  OVERLAPPED ov{};
  Overlapped() { ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~Overlapped() {
    if (ov.hEvent != nullptr) ::CloseHandle(ov.hEvent);
  }
  Overlapped(const Overlapped&) = delete;
  Overlapped& operator=(const Overlapped&) = delete;
};

// Waits for an operation started on h, or for wake (then cancels it).
// Returns the transferred count, or the operation's error code; a
// cancelled wait gives ERROR_OPERATION_ABORTED, a timeout WAIT_TIMEOUT.
DWORD Finish(HANDLE h, Overlapped& o, HANDLE wake, DWORD timeoutMs, DWORD* n) {
  HANDLE waits[2] = {o.ov.hEvent, wake};
  const DWORD r = ::WaitForMultipleObjects(2, waits, FALSE, timeoutMs);
  if (r != WAIT_OBJECT_0) {
    ::CancelIoEx(h, &o.ov);
    // The operation may still have completed before the cancel took.
    if (::GetOverlappedResult(h, &o.ov, n, TRUE)) return ERROR_SUCCESS;
    return r == WAIT_TIMEOUT ? WAIT_TIMEOUT : ERROR_OPERATION_ABORTED;
  }
  if (::GetOverlappedResult(h, &o.ov, n, FALSE)) return ERROR_SUCCESS;
  return ::GetLastError();
}

class PipeInstance final : public PipeConn {
 public:
  PipeInstance(HANDLE h, PipeOptions opts)
      : h_(h), opts_(opts), shutdown_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~PipeInstance() override {
    Close();
    if (shutdown_ != nullptr) ::CloseHandle(shutdown_);
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      if (isShutdown()) return base::Fail(base::ErrEOF());
      Overlapped o;
      DWORD n = 0;
      const DWORD len = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 20));
      DWORD err = ERROR_SUCCESS;
      if (!::ReadFile(h_, buf.data(), len, &n, &o.ov)) {
        err = ::GetLastError();
        if (err == ERROR_IO_PENDING) err = Finish(h_, o, shutdown_, INFINITE, &n);
      } else {
        ::GetOverlappedResult(h_, &o.ov, &n, FALSE);
      }
      if (err == ERROR_SUCCESS || err == ERROR_MORE_DATA) {
        if (n > 0) return static_cast<size_t>(n);
        continue;  // a zero-byte write by the client
      }
      if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA ||
          err == ERROR_OPERATION_ABORTED) {
        return base::Fail(base::ErrEOF());
      }
      return base::Fail(base::Error::Wrap("read", SysError(err)));
    }
  }

  base::Status Write(base::ByteView data) override {
    size_t off = 0;
    while (off < data.size()) {
      if (isShutdown()) return base::Fail(base::Error::Wrap("write", base::ErrClosed()));
      Overlapped o;
      DWORD n = 0;
      const DWORD len = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 20));
      DWORD err = ERROR_SUCCESS;
      if (!::WriteFile(h_, data.data() + off, len, &n, &o.ov)) {
        err = ::GetLastError();
        if (err == ERROR_IO_PENDING) {
          // Waits while the client does not read, up to the write limit.
          err = Finish(h_, o, shutdown_, static_cast<DWORD>(opts_.writeLimit.count()), &n);
        }
      } else {
        ::GetOverlappedResult(h_, &o.ov, &n, FALSE);
      }
      if (err == WAIT_TIMEOUT) return base::Fail(base::Error::Wrap("write", base::ErrTimeout()));
      if (err == ERROR_OPERATION_ABORTED) return base::Fail(base::Error::Wrap("write", base::ErrClosed()));
      if (err != ERROR_SUCCESS) return base::Fail(base::Error::Wrap("write", SysError(err)));
      off += n;
    }
    return {};
  }

  void Shutdown() override {
    shut_.store(true);
    ::SetEvent(shutdown_);
  }

  std::string PeerUser() const override {
    // The user of the client's process token, found through the process
    // id the pipe system recorded at connection (nothing the client says).
    ULONG pid = 0;
    if (!::GetNamedPipeClientProcessId(h_, &pid)) return {};
    HANDLE proc = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (proc == nullptr) return {};
    std::string user;
    HANDLE token = nullptr;
    if (::OpenProcessToken(proc, TOKEN_QUERY, &token)) {
      DWORD len = 0;
      ::GetTokenInformation(token, TokenUser, nullptr, 0, &len);
      std::vector<uint8_t> buf(len);
      LPWSTR sid = nullptr;
      if (len > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), len, &len) &&
          ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
        user = win::Narrow(sid);
        ::LocalFree(sid);
      }
      ::CloseHandle(token);
    }
    ::CloseHandle(proc);
    return user;
  }

  void Close() override {
    // The handle is closed as it is: no flush, no disconnect step, so what
    // was written stays readable for the client.
    if (h_ != INVALID_HANDLE_VALUE) {
      ::CloseHandle(h_);
      h_ = INVALID_HANDLE_VALUE;
    }
  }

 private:
  bool isShutdown() const { return shut_.load(); }

  HANDLE h_;  // owned
  const PipeOptions opts_;
  HANDLE shutdown_;  // manual-reset; set by Shutdown
  std::atomic<bool> shut_{false};
};

class NamedPipeListener final : public PipeListener {
 public:
  NamedPipeListener(std::wstring name, win::SecurityDescriptor sd, HANDLE first, PipeOptions opts)
      : name_(std::move(name)),
        sd_(std::move(sd)),
        opts_(opts),
        next_(first),
        closed_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~NamedPipeListener() override {
    Close();
    if (next_ != INVALID_HANDLE_VALUE) ::CloseHandle(next_);
    ::CloseHandle(closed_);
  }

  base::Result<std::unique_ptr<PipeConn>> Accept() override {
    if (::WaitForSingleObject(closed_, 0) == WAIT_OBJECT_0) return base::Fail(base::ErrClosed());
    HANDLE h = INVALID_HANDLE_VALUE;
    {
      std::lock_guard lock(mu_);
      std::swap(h, next_);
    }
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = 0;
      auto made = createInstance(name_, sd_.get(), false, &code);
      if (!made) return base::Fail(made.error());
      h = *made;
    }
    Overlapped o;
    DWORD err = ERROR_SUCCESS;
    if (!::ConnectNamedPipe(h, &o.ov)) {
      err = ::GetLastError();
      // A client that came between the creation and the wait is connected.
      if (err == ERROR_PIPE_CONNECTED) {
        err = ERROR_SUCCESS;
      } else if (err == ERROR_IO_PENDING) {
        DWORD n = 0;
        err = Finish(h, o, closed_, INFINITE, &n);
      }
    }
    if (err != ERROR_SUCCESS) {
      ::CloseHandle(h);
      if (err == ERROR_OPERATION_ABORTED) return base::Fail(base::ErrClosed());
      return base::Fail(base::Error::Wrap("ConnectNamedPipe", SysError(err)));
    }
    return std::unique_ptr<PipeConn>(new PipeInstance(h, opts_));
  }

  void Close() override { ::SetEvent(closed_); }

  // code receives the system's error code on failure.
  static base::Result<HANDLE> createInstance(const std::wstring& name, void* sd, bool first, DWORD* code) {
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    HANDLE h = ::CreateNamedPipeW(name.c_str(), openMode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                  PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0,
                                  sd != nullptr ? &sa : nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      *code = ::GetLastError();
      return base::Fail(base::Error::Wrap("CreateNamedPipe", SysError(*code)));
    }
    return h;
  }

 private:
  const std::wstring name_;
  const win::SecurityDescriptor sd_;  // null: the platform's default security
  const PipeOptions opts_;
  std::mutex mu_;
  HANDLE next_;    // guarded by mu_: the first instance until Accept takes it
  HANDLE closed_;  // manual-reset; set by Close
};

}  // namespace

base::Result<std::unique_ptr<PipeListener>> ListenPipe(const std::string& path, PipeOptions opts) {
  auto sd = win::BuildPipeSecurityDescriptor(win::kPipeSddl);
  if (!sd) base::Logf("[vantelsvc] WARN: build pipe SA failed: {}; falling back to default DACL", sd.error());
  win::SecurityDescriptor desc = sd ? std::move(*sd) : nullptr;
  const std::wstring name = win::Widen(path);
  // The first instance must be the first of its name: when another process
  // already holds the name, clients could reach it instead of us, so that
  // is a failure, never something to share.
  // A name that answers already belongs to another server. The first
  // instance flag below closes the window between this check and the
  // creation; the check also covers systems that do not enforce the flag.
  if (::WaitNamedPipeW(name.c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return base::Fail(fmt::format("{} is already in use by another process: {}", path, win::DescribePipeHolder(name)));
  }
  DWORD err = 0;
  auto first = NamedPipeListener::createInstance(name, desc.get(), true, &err);
  if (!first && err == ERROR_INVALID_OWNER) {
    // Not LocalSystem (the foreground mode): the pipe works, but clients
    // will not take it for the service's.
    base::Logf("[vantelsvc] WARN: the pipe's owner cannot be SYSTEM in this account; the app will refuse this pipe");
    auto plain = win::BuildPipeSecurityDescriptor(win::kPipeSddlNoOwner);
    if (plain) desc = std::move(*plain);
    first = NamedPipeListener::createInstance(name, desc.get(), true, &err);
  }
  if (!first) {
    if (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY) {
      return base::Fail(base::Error::WithCause(
          fmt::format("{} is already in use by another process: {}: {}", path, first.error().message(),
                      win::DescribePipeHolder(name)),
          first.error()));
    }
    return base::Fail(first.error());
  }
  return std::unique_ptr<PipeListener>(new NamedPipeListener(name, std::move(desc), *first, opts));
}

std::string DefaultPipePath() {
  const char* env = std::getenv("VANTEL_PIPE");
  if (env != nullptr && env[0] != '\0') return env;
  return "\\\\.\\pipe\\vantelsvc";
}

}  // namespace platform
