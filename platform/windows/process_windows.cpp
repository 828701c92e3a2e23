// The process runner on Windows: CreateProcessW with an explicit program
// path and a command line quoted by the C runtime's rules, no console
// window, output read through an anonymous pipe and decoded from the
// console's code page, the exit code turned into an error. Only the pipe's
// and the null device's handles are inherited. Each child runs in a job of
// its own with a time limit: past it, the job (the child and whatever it
// started) is ended.
#include <windows.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/process.h"
#include "platform/windows/process_windows.h"
#include "platform/windows/win_text.h"

namespace platform::win {

std::wstring QuoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') {
      // Each backslash before a quote is doubled, and the quote escaped.
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    slashes = 0;
    out.push_back(c);
  }
  // Backslashes before the closing quote are doubled too.
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring BuildCommandLine(const std::wstring& program, const std::vector<std::wstring>& args) {
  std::wstring line = QuoteArg(program);
  for (const std::wstring& a : args) {
    line.push_back(L' ');
    line += QuoteArg(a);
  }
  return line;
}

namespace {

std::wstring SystemFolder() {
  wchar_t buf[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32";
  return std::wstring(buf, n);
}

bool HasExtension(const std::string& name) { return name.find('.') != std::string::npos; }

}  // namespace

base::Result<std::wstring> ResolveProgram(const std::string& program) {
  if (program.empty()) return base::Fail("exec: no command");
  const std::wstring w = Widen(program);
  const bool hasSeparator = program.find_first_of("\\/:") != std::string::npos;
  if (hasSeparator) {
    const bool absolute = (w.size() > 2 && w[1] == L':' && (w[2] == L'\\' || w[2] == L'/')) ||
                          w.starts_with(L"\\\\");
    if (!absolute) return base::Fail(fmt::format("exec: {}: relative program paths are not run", base::Quote(program)));
    return w;
  }
  std::string lower = program;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::wstring sys = SystemFolder();
  if (lower == "powershell" || lower == "powershell.exe") return sys + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
  return sys + L"\\" + w + (HasExtension(program) ? L"" : L".exe");
}

}  // namespace platform::win

namespace base {
namespace {

using platform::win::Widen;

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* put() { return &h_; }
  void reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

Handle OpenNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
}

// Reads the pipe to its end on a thread of its own, so the caller can
// watch the clock meanwhile.
struct PipeReader {
  HANDLE pipe;
  std::string data;
  static DWORD WINAPI Main(void* arg) {
    auto* r = static_cast<PipeReader*>(arg);
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(r->pipe, buf, sizeof buf, &n, nullptr) && n > 0) r->data.append(buf, n);
    return 0;
  }
};

// A job that ends every process in it when its handle closes; null where
// the system refuses one.
HANDLE NewKillJob() {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    ::CloseHandle(job);
    return nullptr;
  }
  return job;
}

class WindowsRunner final : public ProcessRunner {
 public:
  WindowsRunner(std::chrono::milliseconds limit, unsigned codePage) : limit_(limit), codePage_(codePage) {}

  RunOutput Run(RunMode mode, const std::string& program, const std::vector<std::string>& args) override {
    RunOutput out;
    auto path = platform::win::ResolveProgram(program);
    if (!path) {
      out.status = Fail(path.error());
      return out;
    }
    if (::GetFileAttributesW(path->c_str()) == INVALID_FILE_ATTRIBUTES) {
      out.status = Fail(fmt::format("exec: {}: file does not exist", Quote(platform::win::Narrow(*path))));
      return out;
    }
    std::vector<std::wstring> wargs;
    for (const std::string& a : args) wargs.push_back(Widen(a));
    std::wstring cmdline = platform::win::BuildCommandLine(*path, wargs);

    const bool capture = mode == RunMode::kCollected || mode == RunMode::kStdoutOnly;
    Handle readEnd, writeEnd;
    if (capture) {
      SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
      if (!::CreatePipe(readEnd.put(), writeEnd.put(), &sa, 0)) {
        out.status = Fail(Error::Wrap("pipe", platform::win::LastError()));
        return out;
      }
      // Only the child gets the writing end.
      ::SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
    }
    Handle nulIn = OpenNul(GENERIC_READ);
    Handle nulOut = OpenNul(GENERIC_WRITE);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nulIn.get();
    si.StartupInfo.hStdOutput = capture ? writeEnd.get() : nulOut.get();
    si.StartupInfo.hStdError = mode == RunMode::kCollected ? writeEnd.get() : nulOut.get();

    // Inherit exactly these handles, not whatever else is inheritable.
    HANDLE inherit[3] = {nulIn.get(), nulOut.get(), writeEnd.get()};
    const DWORD inheritCount = capture ? 3 : 2;
    SIZE_T attrSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<unsigned char> attrBuf(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    // Suspended until it is in its job, so nothing it starts escapes it.
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | (mode == RunMode::kDetached ? 0 : CREATE_SUSPENDED);
    bool haveAttrs = false;
    if (::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
      haveAttrs = ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                              inheritCount * sizeof(HANDLE), nullptr, nullptr);
      if (haveAttrs) {
        si.lpAttributeList = attrs;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
      } else {
        ::DeleteProcThreadAttributeList(attrs);
      }
    }

    PROCESS_INFORMATION pi{};
    const BOOL ok = ::CreateProcessW(path->c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                     &si.StartupInfo, &pi);
    const DWORD startErr = ::GetLastError();
    if (haveAttrs) ::DeleteProcThreadAttributeList(attrs);
    writeEnd.reset();
    if (!ok) {
      out.status = Fail(Error::Wrap(fmt::format("fork/exec {}", platform::win::Narrow(*path)),
                                    platform::win::SysError(startErr)));
      return out;
    }
    Handle process(pi.hProcess), thread(pi.hThread);
    if (mode == RunMode::kDetached) return out;

    Handle job(NewKillJob());
    if (job.get() != nullptr && !::AssignProcessToJobObject(job.get(), process.get())) job.reset();
    ::ResumeThread(thread.get());
    const auto kill = [&] {
      if (job.get() != nullptr) ::TerminateJobObject(job.get(), 1);
      ::TerminateProcess(process.get(), 1);
    };

    PipeReader reader{readEnd.get(), {}};
    Handle readerThread;
    if (capture) {
      *readerThread.put() = ::CreateThread(nullptr, 0, &PipeReader::Main, &reader, 0, nullptr);
      if (readerThread.get() == nullptr) {
        kill();
        out.status = Fail(Error::Wrap("reader thread", platform::win::LastError()));
        return out;
      }
    }
    const ULONGLONG started = ::GetTickCount64();
    const ULONGLONG limitMs = static_cast<ULONGLONG>(limit_.count());
    const auto left = [&]() -> DWORD {
      const ULONGLONG spent = ::GetTickCount64() - started;
      return spent >= limitMs ? 0 : static_cast<DWORD>(limitMs - spent);
    };
    bool timedOut = ::WaitForSingleObject(process.get(), left()) == WAIT_TIMEOUT;
    if (timedOut) kill();
    if (capture) {
      // The output ends once the child and all it started are gone; one
      // they left behind holding the pipe is ended with the job.
      if (::WaitForSingleObject(readerThread.get(), left()) == WAIT_TIMEOUT) {
        timedOut = true;
        kill();
      }
      while (::WaitForSingleObject(readerThread.get(), 200) == WAIT_TIMEOUT) ::CancelSynchronousIo(readerThread.get());
      out.output = codePage_ == 0 ? platform::win::FromConsoleText(reader.data)
                                  : platform::win::FromCodePage(reader.data, codePage_);
    }
    ::WaitForSingleObject(process.get(), 10'000);
    if (timedOut) {
      out.status = Fail(fmt::format("timed out after {} s; ended", (limit_.count() + 999) / 1000));
      return out;
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) {
      out.status = Fail(Error::Wrap("wait", platform::win::LastError()));
    } else if (code != 0) {
      out.status = Fail(fmt::format("exit status {}", code));
    }
    return out;
  }

 private:
  const std::chrono::milliseconds limit_;
  const unsigned codePage_;
};

}  // namespace

ProcessRunner& SystemRunner() {
  static WindowsRunner runner(platform::win::kChildTimeLimit, 0);
  return runner;
}

}  // namespace base

namespace platform::win {

std::unique_ptr<base::ProcessRunner> NewRunner(std::chrono::milliseconds limit, unsigned codePage) {
  return std::make_unique<base::WindowsRunner>(limit, codePage);
}

}  // namespace platform::win
