#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/log_file.h"
#include "platform/windows/log_file_windows.h"
#include "platform/windows/win_text.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The folder's access list in SDDL form ("D:P(...)").
std::string DaclText(const fs::path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &sd) != ERROR_SUCCESS) {
    return "?";
  }
  LPWSTR text = nullptr;
  ::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                         nullptr);
  std::string out = win::Narrow(text);
  ::LocalFree(text);
  ::LocalFree(sd);
  return out;
}

std::string Canonical(const char* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ::ConvertStringSecurityDescriptorToSecurityDescriptorW(win::Widen(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr);
  LPWSTR text = nullptr;
  ::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                         nullptr);
  std::string out = win::Narrow(text);
  ::LocalFree(text);
  ::LocalFree(sd);
  return out;
}

class LogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vantel-log-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(LogDir, CreatedWithParentsAndItsOwnAccessList) {
  const fs::path dir = root_ / "a" / "VANTEL VPN";
  ASSERT_TRUE(MakeLogDir(dir.string())) << "mkdir";
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(DaclText(dir), Canonical(LogDirSddl()));
  // Again: it is there and ours, nothing changes.
  ASSERT_TRUE(MakeLogDir(dir.string()));
  EXPECT_EQ(DaclText(dir), Canonical(LogDirSddl()));
}

TEST_F(LogDir, AnExistingFolderGetsTheAccessListBack) {
  const fs::path dir = root_ / "VANTEL VPN";
  fs::create_directories(dir);  // inherits whatever the parent passes down
  ASSERT_NE(DaclText(dir), Canonical(LogDirSddl()));
  auto st = MakeLogDir(dir.string());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(DaclText(dir), Canonical(LogDirSddl()));
}

TEST_F(LogDir, AFileInThePlaceOfTheFolderIsRefused) {
  fs::create_directories(root_);
  std::ofstream((root_ / "VANTEL VPN").string()) << "x";
  auto st = MakeLogDir((root_ / "VANTEL VPN").string());
  ASSERT_FALSE(st);
}

TEST_F(LogDir, LinesAreAppendedWholeByEverySink) {
  ASSERT_TRUE(MakeLogDir(root_.string()));
  const std::string path = (root_ / "vantelsvc.log").string();
  std::ofstream(path) << "earlier\n";
  auto a = OpenLogFileSink(path);
  auto b = OpenLogFileSink(path);
  ASSERT_TRUE(a && b);
  (*a)("one\n");
  (*b)("two\n");
  (*a)("three\n");
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "earlier\none\ntwo\nthree\n");
  EXPECT_FALSE(OpenLogFileSink(root_.string())) << "a folder is not a log file";
}

}  // namespace
}  // namespace platform
