// A Windows client of the control pipe for the tests under Wine: opens the
// pipe as the app does (read and write data, no right to create instances),
// writes raw bytes and reads lines with a time limit.
#pragma once

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>

namespace wintest {

inline const wchar_t* kPipeName = L"\\\\.\\pipe\\vantelsvc";

class PipeClient {
 public:
  PipeClient() {
    for (int i = 0; i < 50; ++i) {
      h_ = ::CreateFileW(kPipeName, GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                         nullptr);
      if (h_ != INVALID_HANDLE_VALUE) return;
      err_ = ::GetLastError();
      // The server makes the next instance once a client took the last one.
      if (err_ != ERROR_PIPE_BUSY && err_ != ERROR_FILE_NOT_FOUND) return;
      ::WaitNamedPipeW(kPipeName, 100);
      ::Sleep(20);
    }
  }
  ~PipeClient() {
    if (ok()) ::CloseHandle(h_);
  }
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;

  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  DWORD openError() const { return err_; }

  // All bytes written within the limit.
  bool Send(const std::string& data, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    size_t off = 0;
    while (off < data.size()) {
      DWORD n = 0;
      if (!io(false, const_cast<char*>(data.data()) + off, static_cast<DWORD>(data.size() - off), limit, &n)) {
        return false;
      }
      off += n;
    }
    return true;
  }

  // The next line without its line feed; nullopt at the end of the stream
  // or when none came within the limit.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (eof_) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      char chunk[4096];
      DWORD n = 0;
      if (!io(true, chunk, sizeof chunk, left, &n)) {
        if (timedOut_) return std::nullopt;
        eof_ = true;
        continue;
      }
      buf_.append(chunk, n);
    }
  }

  // True when the server ends the connection within the limit (any lines
  // still sent are skipped).
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!eof_ && std::chrono::steady_clock::now() < until) {
      buf_.clear();
      ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    }
    return eof_;
  }

 private:
  bool io(bool read, char* p, DWORD len, std::chrono::milliseconds limit, DWORD* n) {
    timedOut_ = false;
    OVERLAPPED ov{};
    ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = read ? ::ReadFile(h_, p, len, n, &ov) : ::WriteFile(h_, p, len, n, &ov);
    if (!ok && ::GetLastError() == ERROR_IO_PENDING) {
      if (::WaitForSingleObject(ov.hEvent, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
        ::CancelIoEx(h_, &ov);
        timedOut_ = true;
      }
      ok = ::GetOverlappedResult(h_, &ov, n, TRUE);
      if (ok) timedOut_ = false;
    }
    ::CloseHandle(ov.hEvent);
    return ok && (*n > 0 || !read);
  }

  HANDLE h_ = INVALID_HANDLE_VALUE;
  DWORD err_ = 0;
  std::string buf_;
  bool eof_ = false;
  bool timedOut_ = false;
};

}  // namespace wintest
