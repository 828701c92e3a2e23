#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/process.h"
#include "platform/windows/process_windows.h"
#include "platform/windows/win_text.h"

namespace platform::win {
namespace {

// This test program doubles as the child the runner starts: with
// VANTEL_RUNNER_TEST_CHILD set it writes the bytes it names (hex) and its
// process id, then hangs ("hang") or exits ("exit").
[[maybe_unused]] const bool kChildMode = [] {
  const char* mode = std::getenv("VANTEL_RUNNER_TEST_CHILD");
  if (mode == nullptr) return false;
  const char* bytes = std::getenv("VANTEL_RUNNER_TEST_BYTES");
  std::string out;
  for (const char* p = bytes; p != nullptr && p[0] != '\0' && p[1] != '\0'; p += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
  }
  _setmode(_fileno(stdout), _O_BINARY);  // the bytes as given, no CR added
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::printf("pid=%lu\n", ::GetCurrentProcessId());
  std::fflush(stdout);
  if (std::string(mode) == "hang") ::Sleep(INFINITE);
  std::_Exit(0);
}();

std::string SelfPath() {
  wchar_t buf[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return Narrow(std::wstring_view(buf, n));
}

// Runs this program as the child with the given mode and output bytes.
base::RunOutput RunChild(base::ProcessRunner& runner, const char* mode, const char* hexBytes) {
  ::SetEnvironmentVariableW(L"VANTEL_RUNNER_TEST_CHILD", Widen(mode).c_str());
  ::SetEnvironmentVariableW(L"VANTEL_RUNNER_TEST_BYTES", Widen(hexBytes).c_str());
  base::RunOutput out = runner.Collected(SelfPath(), {"--gtest_list_tests"});
  ::SetEnvironmentVariableW(L"VANTEL_RUNNER_TEST_CHILD", nullptr);
  ::SetEnvironmentVariableW(L"VANTEL_RUNNER_TEST_BYTES", nullptr);
  return out;
}

// The child's process id from its "pid=N" line.
DWORD ChildPid(const std::string& output) {
  const size_t at = output.find("pid=");
  return at == std::string::npos ? 0 : static_cast<DWORD>(std::stoul(output.substr(at + 4)));
}

std::vector<std::wstring> ParseBack(const std::wstring& line) {
  int n = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &n);
  std::vector<std::wstring> out(argv, argv + n);
  ::LocalFree(argv);
  return out;
}

TEST(WindowsQuoting, AwkwardArgumentsSurviveTheRoundTrip) {
  struct Case {
    std::wstring arg;
    std::wstring quoted;
  };
  const Case cases[] = {
      {L"plain", L"plain"},
      {L"", L"\"\""},
      {L"name=VANTEL VPN", L"\"name=VANTEL VPN\""},
      {L"tab\there", L"\"tab\there\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"\"", L"\"\\\"\""},
      {L"C:\\Program Files\\", L"\"C:\\Program Files\\\\\""},  // trailing backslash before the closing quote
      {L"C:\\dir\\file", L"C:\\dir\\file"},                   // backslashes alone stay as they are
      {L"a\\\"b", L"\"a\\\\\\\"b\""},                          // backslash then quote
      {L"a\\\\ b", L"\"a\\\\ b\""},                            // backslashes not before a quote stay single
      {L"%PATH%", L"%PATH%"},                                   // no shell: nothing expands
      {L"a&b|c>d", L"a&b|c>d"},
      {L"\u0416\u0416 x", L"\"\u0416\u0416 x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.arg));
    EXPECT_EQ(QuoteArg(c.arg), c.quoted);
    // The program comes first; every argument comes back alone and whole.
    const auto back = ParseBack(BuildCommandLine(L"C:\\Windows\\System32\\route.exe", {c.arg, L"next"}));
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[1], c.arg);
    EXPECT_EQ(back[2], L"next");
  }
}

TEST(WindowsQuoting, ProgramsComeFromTheSystemFolderOnly) {
  wchar_t buf[MAX_PATH];
  const std::wstring sys(buf, ::GetSystemDirectoryW(buf, MAX_PATH));
  struct Case {
    std::string program;
    std::wstring path;  // empty: refused
  };
  const Case cases[] = {
      {"route", sys + L"\\route.exe"},
      {"netsh", sys + L"\\netsh.exe"},
      {"sc.exe", sys + L"\\sc.exe"},
      {"powershell", sys + L"\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {"PowerShell.exe", sys + L"\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {"C:\\Tools\\x.exe", L"C:\\Tools\\x.exe"},
      {"\\\\server\\share\\x.exe", L"\\\\server\\share\\x.exe"},
      {"..\\route.exe", L""},
      {"bin\\route.exe", L""},
      {"./route", L""},
      {"C:route.exe", L""},  // drive-relative
      {"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto got = ResolveProgram(c.program);
    if (c.path.empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.path);
    }
  }
}

TEST(WindowsRunner, ModesCaptureWhatTheySay) {
  const std::vector<std::string> script = {"/c", "echo out& echo err 1>&2& exit 3"};
  base::RunOutput collected = base::SystemRunner().Collected("cmd", script);
  ASSERT_FALSE(collected.status);
  EXPECT_EQ(collected.status.error().message(), "exit status 3");
  EXPECT_NE(collected.output.find("out"), std::string::npos) << collected.output;
  EXPECT_NE(collected.output.find("err"), std::string::npos) << collected.output;

  base::RunOutput stdoutOnly = base::SystemRunner().StdoutOnly("cmd", script);
  EXPECT_NE(stdoutOnly.output.find("out"), std::string::npos) << stdoutOnly.output;
  EXPECT_EQ(stdoutOnly.output.find("err"), std::string::npos) << stdoutOnly.output;

  EXPECT_TRUE(base::SystemRunner().Ignored("cmd", {"/c", "exit 0"}));

  base::RunOutput missing = base::SystemRunner().Collected("vantel-no-such-program", {});
  ASSERT_FALSE(missing.status);
  EXPECT_NE(missing.status.error().message().find("file does not exist"), std::string::npos)
      << missing.status.error().message();
}

// Russian console programs write CP866; the text must reach logs and the
// pipe as UTF-8.
TEST(WindowsText, CodePage866BecomesUtf8) {
  struct Case {
    std::string bytes;
    std::string utf8;
  };
  const Case cases[] = {
      {"", ""},
      {"OK 10.0.0.1", "OK 10.0.0.1"},
      // "Ошибка" (error)
      {"\x8e\xe8\xa8\xa1\xaa\xa0", "\xd0\x9e\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb0"},
      // "Шлюз: " (gateway) with a line end
      {"\x98\xab\xee\xa7: 1\r\n", "\xd0\xa8\xd0\xbb\xd1\x8e\xd0\xb7: 1\r\n"},
      // "ё", "Ё", the no-break space, box drawing
      {"\xf1\xf0\xff\xc4", "\xd1\x91\xd0\x81\xc2\xa0\xe2\x94\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(FromCodePage(c.bytes, 866), c.utf8);
  }
}

TEST(WindowsText, ErrorTextFallsBackToTheSystemLanguage) {
  const std::string english = ErrorText(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(english.starts_with("Winapi error")) << english;
  // A language this system has no messages in, as en-US is missing on a
  // single-language Russian or German system.
  const WORD absent = MAKELANGID(LANG_INUKTITUT, SUBLANG_DEFAULT);
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, ERROR_FILE_NOT_FOUND, absent, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (buf != nullptr) ::LocalFree(buf);
  ASSERT_EQ(n, 0u) << "the system has messages in the language meant to be absent";
  // The system's own language instead of the number.
  const std::string fallback = ErrorText(ERROR_FILE_NOT_FOUND, absent);
  EXPECT_FALSE(fallback.starts_with("Winapi error")) << fallback;
  EXPECT_EQ(fallback, ErrorText(ERROR_FILE_NOT_FOUND, 0));
  // No text in any language: the number.
  EXPECT_EQ(ErrorText(0x2000FFFFu, absent), "Winapi error #536936447");
}

TEST(WindowsRunner, OutputIsReadInTheConsoleCodePage) {
  auto runner = NewRunner(std::chrono::seconds(60), 866);
  const base::RunOutput out = RunChild(*runner, "exit", "8ee8a8a1aaa00a");
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.output.substr(0, out.output.find("pid=")), "\xd0\x9e\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb0\n");
}

TEST(WindowsRunner, AChildPastItsTimeLimitIsEndedAndCountedFailed) {
  // Long enough for the child to start and write on a busy machine.
  auto runner = NewRunner(std::chrono::seconds(10));
  const base::RunOutput out = RunChild(*runner, "hang", "6f6b0a");
  ASSERT_FALSE(out.status) << "a hung child was waited for to its end";
  EXPECT_EQ(out.status.error().message(), "timed out after 10 s; ended");
  EXPECT_EQ(out.output.substr(0, 3), "ok\n") << "what it wrote before is kept";
  const DWORD pid = ChildPid(out.output);
  ASSERT_NE(pid, 0u) << out.output;
  HANDLE child = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (child != nullptr) {
    EXPECT_EQ(::WaitForSingleObject(child, 30'000), WAIT_OBJECT_0) << "the hung child is still running";
    ::CloseHandle(child);
  }
  // The same runner goes on with the next command.
  const base::RunOutput next = RunChild(*runner, "exit", "");
  EXPECT_TRUE(next.status) << next.status.error().message();
}

}  // namespace
}  // namespace platform::win
