/*
 * Exercises the state file on a real temporary folder: which accounts its access list names, that
 * a second open is refused while the first is held, that content survives reopening, and how
 * removal behaves. Access lists are compared as SDDL text, and the expected text takes the same
 * trip through the system's converter as the actual one. The fixture hands each test an empty
 * folder and can probe whether the file system keeps access lists at all.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/state_file.h"
#include "platform/windows/win_text.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A failed read yields "?", which equals no converted list, so a missing file shows up as a
// mismatch in the comparison.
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

// The system chooses its own spelling of rights and accounts, so a literal can be compared with
// DaclText only after going to binary form and back.
std::string Canonical(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr);
  LPWSTR text = nullptr;
  ::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                         nullptr);
  std::string out = win::Narrow(text);
  ::LocalFree(text);
  ::LocalFree(sd);
  return out;
}

class StateFileWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's folders; the
    // removal clears what an earlier process with the same id left.
    dir_ = fs::temp_directory_path() / ("state-file-test-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = StatePath(dir_.string(), "undo.journal");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Whether this file system keeps the security given to a new file (Wine's
  // may not: it then reports a default list for every file).
  bool KeepsSecurity() {
    const fs::path probe = dir_ / "probe";
    // The list gives Everyone full access, so the account running the test can read it back and
    // delete the probe.
    PSECURITY_DESCRIPTOR sd = nullptr;
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ::LocalFree(sd);
    // The probe was opened without sharing, so it could not be removed below while this handle is
    // open.
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    const bool kept = DaclText(probe) == Canonical(L"D:P(A;;FA;;;SY)(A;;FA;;;WD)");
    fs::remove(probe);
    return kept;
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(StateFileWindows, CreatedForSystemAndAdministratorsHeldAndRemoved) {
  EXPECT_EQ(path_, dir_.string() + "\\undo.journal");
  auto none = OpenStateFile(path_, false);
  ASSERT_TRUE(none) << none.error().message();
  // A missing file is a success holding a null pointer when creation was not asked for, so callers
  // have to test both the result and the pointer.
  EXPECT_EQ(*none, nullptr);
  auto f = OpenStateFile(path_, true);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE((*f)->Append("one\n"));
  ASSERT_TRUE((*f)->Append("two\n"));
  EXPECT_EQ((*f)->ReadAll().value(), "one\ntwo\n");
  // Protected: nothing inherited from the folder, nobody but these two.
  if (KeepsSecurity()) {
    EXPECT_EQ(DaclText(path_), Canonical(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)"));
  }
  auto second = OpenStateFile(path_, false);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("in use by another process"), std::string::npos) << second.error().message();
  // Dropping the object releases the hold. That the next open works shows that the hold, not the
  // access list, refused the second one.
  f->reset();
  auto again = OpenStateFile(path_, false);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_NE(*again, nullptr);
  EXPECT_EQ((*again)->ReadAll().value(), "one\ntwo\n");
  again->reset();
  ASSERT_TRUE(RemoveStateFile(path_));
  EXPECT_FALSE(fs::exists(path_));
  // Removing a file that is already gone counts as success, so removal can be repeated.
  EXPECT_TRUE(RemoveStateFile(path_));
}

// The holder removes the file before it lets go, so nobody can take the
// name over in between; the name is gone once it has let go.
TEST_F(StateFileWindows, RemovedWhileStillHeld) {
  auto f = OpenStateFile(path_, true);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE((*f)->Append("one\n"));
  auto removed = RemoveStateFile(path_);
  ASSERT_TRUE(removed) << removed.error().message();
  f->reset();
  EXPECT_FALSE(fs::exists(path_));
  auto none = OpenStateFile(path_, false);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, nullptr);
}

// A folder must give an error in both modes: not the null success of a missing file, and not a
// file created in its place.
TEST_F(StateFileWindows, AFolderInItsPlaceIsRefused) {
  fs::create_directory(path_);
  EXPECT_FALSE(OpenStateFile(path_, false));
  EXPECT_FALSE(OpenStateFile(path_, true));
}

}  // namespace
}  // namespace platform
