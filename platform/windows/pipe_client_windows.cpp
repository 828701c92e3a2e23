// The control pipe client on Windows: the named pipe opened at once (a busy
// one waited for briefly), overlapped I/O so that a read can time out or be cancelled, and the
// server's identity checked before anything is written: the commands carry
// vouchers, and any local program could create a pipe of this name first.
#include <windows.h>
// After windows.h.
#include <aclapi.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "platform/pipe_client.h"
#include "platform/windows/pipe_windows.h"
#include "platform/windows/security_windows.h"
#include "platform/windows/win_text.h"

#ifndef VANTEL_TEST_BUILD
#define VANTEL_TEST_BUILD 0
#endif

namespace platform {
namespace {

using win::SysError;

// How long an open waits while every instance of the pipe is busy.
constexpr std::chrono::milliseconds kBusyWait{2000};

// The pipe must be owned by LocalSystem, the service's account: its
// descriptor names SYSTEM as owner, and a pipe first made by any other
// account has that account as owner (only LocalSystem or a holder of the
// restore privilege may name SYSTEM). Reading the owner needs only the
// read-control right the pipe grants every user, unlike the server
// process's token, and leaves no window for a process id to be reused. A
// test build may name another account (Wine's services run as the desktop
// user) through VANTEL_TEST_PIPE_SERVER_SID.
base::Status CheckServer(HANDLE pipe) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc =
      ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return base::Fail(base::Error::Wrap("the pipe's owner cannot be read", SysError(rc)));
  struct Free {
    PSECURITY_DESCRIPTOR sd;
    ~Free() { ::LocalFree(sd); }
  } free_sd{sd};
  if (owner != nullptr && ::IsValidSid(owner) && ::IsWellKnownSid(owner, WinLocalSystemSid)) return {};
  if (VANTEL_TEST_BUILD) {
    const char* allowed = std::getenv("VANTEL_TEST_PIPE_SERVER_SID");
    if (allowed != nullptr && allowed[0] != '\0' && win::SidString(owner) == allowed) return {};
  }
  return base::Fail(fmt::format("the pipe is owned by {}, not by LocalSystem", win::AccountText(owner)));
}

// Waits for an overlapped operation on h, for the deadline (ms, INFINITE for
// none) or for cancel. Answers the transferred count or the error code.
DWORD Finish(HANDLE h, OVERLAPPED& ov, HANDLE cancel, DWORD ms, DWORD* n) {
  HANDLE waits[2] = {ov.hEvent, cancel};
  const DWORD r = ::WaitForMultipleObjects(2, waits, FALSE, ms);
  if (r != WAIT_OBJECT_0) {
    ::CancelIoEx(h, &ov);
    if (::GetOverlappedResult(h, &ov, n, TRUE)) return ERROR_SUCCESS;
    return r == WAIT_TIMEOUT ? WAIT_TIMEOUT : ERROR_OPERATION_ABORTED;
  }
  if (::GetOverlappedResult(h, &ov, n, FALSE)) return ERROR_SUCCESS;
  return ::GetLastError();
}

struct Event {
  HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~Event() {
    if (h != nullptr) ::CloseHandle(h);
  }
};

class ClientConn final : public PipeClientConn {
 public:
  explicit ClientConn(HANDLE h) : h_(h), cancel_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~ClientConn() override {
    ::CloseHandle(h_);
    if (cancel_ != nullptr) ::CloseHandle(cancel_);
  }

  void SetReadDeadline(std::chrono::steady_clock::time_point d) override {
    deadline_ = d;
    has_deadline_ = true;
  }

  void Cancel() override {
    cancelled_ = true;
    ::SetEvent(cancel_);
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      if (cancelled_) return base::Fail(base::ErrEOF());
      DWORD ms = INFINITE;
      if (has_deadline_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return base::Fail(base::ErrTimeout());
        ms = static_cast<DWORD>(std::min<int64_t>(left.count(), 0x7fffffff));
      }
      Event ev;
      OVERLAPPED ov{};
      ov.hEvent = ev.h;
      DWORD n = 0;
      DWORD err = ERROR_SUCCESS;
      const DWORD len = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 20));
      if (!::ReadFile(h_, buf.data(), len, &n, &ov)) {
        err = ::GetLastError();
        if (err == ERROR_IO_PENDING) err = Finish(h_, ov, cancel_, ms, &n);
      } else {
        ::GetOverlappedResult(h_, &ov, &n, FALSE);
      }
      if (err == ERROR_SUCCESS || err == ERROR_MORE_DATA) {
        if (n > 0) return static_cast<size_t>(n);
        continue;
      }
      if (err == WAIT_TIMEOUT) return base::Fail(base::ErrTimeout());
      if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_OPERATION_ABORTED) {
        return base::Fail(base::ErrEOF());
      }
      return base::Fail(base::Error::Wrap("read", SysError(err)));
    }
  }

  base::Status Write(base::ByteView data) override {
    while (!data.empty()) {
      Event ev;
      OVERLAPPED ov{};
      ov.hEvent = ev.h;
      DWORD n = 0;
      DWORD err = ERROR_SUCCESS;
      const DWORD len = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
      if (!::WriteFile(h_, data.data(), len, &n, &ov)) {
        err = ::GetLastError();
        if (err == ERROR_IO_PENDING) err = Finish(h_, ov, cancel_, INFINITE, &n);
      } else {
        ::GetOverlappedResult(h_, &ov, &n, FALSE);
      }
      if (err != ERROR_SUCCESS) return base::Fail(base::Error::Wrap("write", SysError(err)));
      if (n == 0) return base::Fail("write: the pipe accepted no bytes");
      data = data.subspan(n);
    }
    return {};
  }

 private:
  const HANDLE h_;       // owned
  const HANDLE cancel_;  // manual-reset; set by Cancel
  std::atomic<bool> cancelled_{false};
  bool has_deadline_ = false;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

base::Result<std::unique_ptr<PipeClientConn>> OpenPipe(const std::string& name) {
  // The server may learn who we are but may not act as us. All instances
  // busy (the service makes the next one as soon as a client takes the
  // last) is waited out for a moment; a missing pipe fails at once.
  const std::wstring wname = win::Widen(name);
  const auto until = std::chrono::steady_clock::now() + kBusyWait;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (;;) {
    h = ::CreateFileW(wname.c_str(), win::kPipeClientAccess, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    const DWORD err = ::GetLastError();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (err != ERROR_PIPE_BUSY || left.count() <= 0) {
      return base::Fail(base::Error::Wrap("open " + name, SysError(err)));
    }
    // Fails at once when the name has gone, or at the end of the time;
    // either way the next open says why.
    ::WaitNamedPipeW(wname.c_str(), static_cast<DWORD>(left.count()));
  }
  if (auto st = CheckServer(h); !st) {
    ::CloseHandle(h);
    return base::Fail(base::Error::Wrap("open " + name, st.error()));
  }
  return std::unique_ptr<PipeClientConn>(new ClientConn(h));
}

}  // namespace platform
