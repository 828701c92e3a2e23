/*
 * Checks the log folder's access list, what MakeLogDir does with a missing, existing,
 * foreign-owned or blocked folder, and how the sinks from OpenLogFileSink append. One test parses
 * the text of LogDirSddl entry by entry without touching the disk; the others work in a scratch
 * folder under the temporary directory. They read a folder's security back as SDDL text and
 * compare it with the expected list after the same system conversion. The access list is compared
 * only where a probe folder shows that the file system keeps such a list.
 */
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
    // Cannot equal a converted list, which starts with "D:", so a failed read shows up as a
    // mismatch.
    return "?";
  }
  LPWSTR text = nullptr;
  ::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                         nullptr);
  // Copied out before the two frees, since the system allocated both the text and the descriptor.
  std::string out = win::Narrow(text);
  ::LocalFree(text);
  ::LocalFree(sd);
  return out;
}

// Turns SDDL into a descriptor and back, so that the expected list is spelled by the same system
// function that DaclText uses. Comparing the raw text would also fail on mere differences in
// spelling, such as the order of flags.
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

// SetUp clears root_ but does not create it: a test that needs it calls create_directories,
// KeepsSecurity or MakeLogDir first.
class LogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time apart.
    root_ = fs::temp_directory_path() / ("vantel-log-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);  // the sinks keep their files open for good
  }
  // Whether this file system keeps the security given to a new folder
  // (Wine's may not: it then reports a default list for every folder).
  bool KeepsSecurity() {
    const fs::path probe = root_ / "probe";
    fs::create_directories(root_);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)", SDDL_REVISION_1, &sd, nullptr);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    ::CreateDirectoryW(probe.c_str(), &sa);
    ::LocalFree(sd);
    // A protected list with SYSTEM as its single entry is unlikely to be any folder's default, so
    // equality means that the list given at creation was stored.
    const bool kept = DaclText(probe) == Canonical("D:P(A;;FA;;;SY)");
    fs::remove(probe);
    return kept;
  }
  fs::path root_;
};

TEST(LogDirAccess, SystemAndAdministratorsFullUsersReadProtected) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(win::Widen(LogDirSddl()).c_str(),
                                                                     SDDL_REVISION_1, &sd, nullptr));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "nothing inherited from ProgramData";
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  // A null list would grant everyone full access, and the count below reads through this pointer.
  ASSERT_TRUE(present && dacl != nullptr);
  struct Want {
    WELL_KNOWN_SID_TYPE who;
    bool write;
  };
  // The order matters: entry i of the list is compared with want[i].
  const Want want[] = {{WinLocalSystemSid, true}, {WinBuiltinAdministratorsSid, true}, {WinBuiltinUsersSid, false}};
  // Stops the test on any other count, because the loop indexes both the list and want up to 2.
  ASSERT_EQ(dacl->AceCount, 3);
  for (DWORD i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    void* ace = nullptr;
    ::GetAce(dacl, i, &ace);
    auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(a->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // Both flags must be set, so that files and subfolders inherit the entry.
    EXPECT_EQ(a->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_TRUE(::IsWellKnownSid(&a->SidStart, want[i].who));
    EXPECT_EQ((a->Mask & FILE_GENERIC_READ) == FILE_GENERIC_READ, true);
    // One of these bits is enough to count as write access. The Users entry must therefore have
    // none of them, while the other two need at least one.
    const DWORD writeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | DELETE;
    EXPECT_EQ((a->Mask & writeRights) != 0, want[i].write);
  }
  ::LocalFree(sd);
}

TEST_F(LogDir, CreatedWithParentsAndItsOwnAccessList) {
  const bool keeps = KeepsSecurity();
  // KeepsSecurity has already created root_, so "a" is the missing parent that MakeLogDir must
  // make.
  const fs::path dir = root_ / "a" / "VANTEL VPN";
  auto st = MakeLogDir(dir.string());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(fs::is_directory(dir));
  if (keeps) {
    EXPECT_EQ(DaclText(dir), Canonical(LogDirSddl()));
  }
  // Again: it is there and ours.
  st = MakeLogDir(dir.string());
  ASSERT_TRUE(st) << st.error().message();
  if (keeps) {
    EXPECT_EQ(DaclText(dir), Canonical(LogDirSddl()));
  }
}

TEST_F(LogDir, AnExistingFolderGetsTheAccessListBack) {
  const bool keeps = KeepsSecurity();
  const fs::path dir = root_ / "VANTEL VPN";
  fs::create_directories(dir);  // inherits whatever the parent passes down
  auto st = MakeLogDir(dir.string());
  ASSERT_TRUE(st) << st.error().message();
  if (keeps) {
    EXPECT_EQ(DaclText(dir), Canonical(LogDirSddl()));
  }
}

// The owner in SDDL form ("O:SY", "O:S-1-5-21-...").
std::string OwnerText(const fs::path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &sd) != ERROR_SUCCESS) {
    return "?";
  }
  LPWSTR text = nullptr;
  ::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION, &text,
                                                         nullptr);
  std::string out = win::Narrow(text);
  ::LocalFree(text);
  ::LocalFree(sd);
  return out;
}

// Writes the SID out in full, whereas OwnerText may get a short form such as "O:SY"; that is why
// the caller tests for SYSTEM separately.
std::string OwnAccountOwnerText() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "?";
  // Ample room: a SID takes at most 68 bytes, and the TOKEN_USER before it 16 in a 64-bit build.
  unsigned char buf[512];
  DWORD size = sizeof buf;
  std::string out = "?";
  LPWSTR text = nullptr;
  if (::GetTokenInformation(token, TokenUser, buf, size, &size) &&
      ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text)) {
    out = "O:" + win::Narrow(text);
    ::LocalFree(text);
  }
  ::CloseHandle(token);
  return out;
}

// Any user may create folders in ProgramData, also the service's before it
// is installed: such a folder, and whatever its maker put in it, must not
// keep the service from starting, nor stay in that account's hands.
TEST_F(LogDir, AFolderAnotherAccountMadeIsTakenBack) {
  // The owner is a made-up account, and the inheritable entry gives Everyone full access.
  constexpr wchar_t kStranger[] = L"O:S-1-5-21-1111-2222-3333-1001D:P(A;OICI;FA;;;WD)";
  const fs::path dir = root_ / "VANTEL VPN";
  fs::create_directories(root_);
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(kStranger, SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  ASSERT_TRUE(::CreateDirectoryW(dir.c_str(), &sa));
  // Share mode 0 shuts out every other open, deletion included, so the handle must be closed
  // before MakeLogDir runs.
  HANDLE planted = ::CreateFileW((dir / "vantelsvc.journal").c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, 0, nullptr);
  ASSERT_NE(planted, INVALID_HANDLE_VALUE);
  ::CloseHandle(planted);
  ::LocalFree(sd);
  // Without the foreign owner there is nothing to take back, and the checks on the note and the
  // removed file would not apply.
  if (OwnerText(dir) != "O:S-1-5-21-1111-2222-3333-1001") {
    GTEST_SKIP() << "this file system does not keep the owner given to a new folder (" << OwnerText(dir) << ")";
  }
  const bool keeps = KeepsSecurity();

  std::string note;
  auto st = MakeLogDir(dir.string(), &note);
  ASSERT_TRUE(st) << st.error().message();
  const std::string owner = OwnerText(dir);
  EXPECT_TRUE(owner == "O:SY" || owner == OwnAccountOwnerText()) << owner;
  if (keeps) {
    EXPECT_EQ(DaclText(dir), Canonical(LogDirSddl()));
  }
  EXPECT_FALSE(fs::exists(dir / "vantelsvc.journal")) << "what the other account made stays";
  // The note must name both the former owner and the removed file.
  EXPECT_NE(note.find("S-1-5-21-1111-2222-3333-1001"), std::string::npos) << note;
  EXPECT_NE(note.find("\"vantelsvc.journal\""), std::string::npos) << note;

  // Ours from now on: a second start finds nothing to say.
  std::string again;
  ASSERT_TRUE(MakeLogDir(dir.string(), &again));
  EXPECT_EQ(again, "");
}

TEST_F(LogDir, AFileInThePlaceOfTheFolderIsRefused) {
  fs::create_directories(root_);
  // The temporary stream closes at the end of the statement, so the file is complete and not held
  // open when MakeLogDir meets it.
  std::ofstream((root_ / "VANTEL VPN").string()) << "x";
  auto st = MakeLogDir((root_ / "VANTEL VPN").string());
  ASSERT_FALSE(st);
}

TEST_F(LogDir, LinesAreAppendedWholeByEverySink) {
  ASSERT_TRUE(MakeLogDir(root_.string()));
  const std::string path = (root_ / "vantelsvc.log").string();
  // Existing content that opening a sink must not truncate.
  std::ofstream(path) << "earlier\n";
  auto a = OpenLogFileSink(path);
  // Both sinks are open before either writes. If each kept its own position, both would start at
  // byte 8, after "earlier\n", and "two\n" would overwrite "one\n".
  auto b = OpenLogFileSink(path);
  ASSERT_TRUE(a && b);
  (*a)("one\n");
  (*b)("two\n");
  (*a)("three\n");
  // Read while both sinks are still open, so they must share the file for reading and must not
  // hold lines back in a buffer.
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "earlier\none\ntwo\nthree\n");
  EXPECT_FALSE(OpenLogFileSink(root_.string())) << "a folder is not a log file";
}

}  // namespace
}  // namespace platform
