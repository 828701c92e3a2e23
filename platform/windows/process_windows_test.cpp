#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "base/process.h"
#include "platform/windows/process_windows.h"
#include "platform/windows/win_text.h"

namespace platform::win {
namespace {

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

}  // namespace
}  // namespace platform::win
