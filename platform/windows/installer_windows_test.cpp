// The installer's hold on Windows: from the check to the launch nobody may
// change, replace or remove the file; reading it stays possible (the
// signature check and the shell open it again).
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/installer.h"
#include "platform/windows/installer_windows.h"
#include "platform/windows/win_text.h"

namespace platform {
namespace {

class HoldFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH];
    ASSERT_NE(::GetTempPathW(MAX_PATH, tmp), 0u);
    dir_ = std::wstring(tmp) + L"vantel-hold-" + std::to_wstring(::GetCurrentProcessId());
    ::CreateDirectoryW(dir_.c_str(), nullptr);
    path_ = dir_ + L"\\setup.exe";
    std::ofstream(win::Narrow(path_), std::ios::binary) << "MZ not really a program";
  }
  void TearDown() override {
    ::DeleteFileW(path_.c_str());
    ::DeleteFileW((dir_ + L"\\moved.exe").c_str());
    ::RemoveDirectoryW(dir_.c_str());
  }
  std::string Path() const { return win::Narrow(path_); }

  std::wstring dir_, path_;
};

TEST_F(HoldFileTest, NobodyMayWriteReplaceOrDeleteWhileHeld) {
  auto held = HoldFile(Path());
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ((*held)->path(), Path());

  struct Case {
    const char* what;
    DWORD access, share;
  };
  for (const Case& c : {Case{"write, sharing everything", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
                        Case{"delete access", DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
                        Case{"read, not sharing reads", GENERIC_READ, 0}}) {
    SCOPED_TRACE(c.what);
    HANDLE h = ::CreateFileW(path_.c_str(), c.access, c.share, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  EXPECT_FALSE(::DeleteFileW(path_.c_str()));
  EXPECT_FALSE(::MoveFileW(path_.c_str(), (dir_ + L"\\moved.exe").c_str()));

  // Readers that share reading, as the signature check and the launch do.
  HANDLE reader = ::CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);

  held->reset();
  HANDLE writer = ::CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE) << "the hold outlived its owner";
  if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
}

TEST_F(HoldFileTest, RefusesWhatIsNotARegularFile) {
  auto dir = HoldFile(win::Narrow(dir_));
  ASSERT_FALSE(dir);
  auto missing = HoldFile(win::Narrow(dir_ + L"\\missing.exe"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("hold the installer: open "), std::string::npos)
      << missing.error().message();
}

TEST(WinInstaller, AnUnsignedFileIsRefusedAsSuch) {
  wchar_t self[MAX_PATH];
  ASSERT_NE(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  auto st = SystemInstaller().VerifySignature(win::Narrow(self), SignaturePolicy{"VANTEL VPN", "", {}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "signature check failed: no signature found");
}

// WinVerifyTrust's answer and the signer chain's status bits: a revocation
// check that could not be made is accepted, a known revocation never.
TEST(WinInstaller, RevocationUnknownIsAcceptedKnownRevokedIsNot) {
  constexpr uint32_t kUnknown = 0x40;        // CERT_TRUST_REVOCATION_STATUS_UNKNOWN
  constexpr uint32_t kOffline = 0x1000000;   // CERT_TRUST_IS_OFFLINE_REVOCATION
  constexpr uint32_t kRevoked = 0x4;         // CERT_TRUST_IS_REVOKED
  constexpr uint32_t kUntrusted = 0x20;      // CERT_TRUST_IS_UNTRUSTED_ROOT
  struct Case {
    const char* what;
    uint32_t rc;
    std::vector<uint32_t> chain;
    bool accepted, unknown, revoked;
  };
  const Case cases[] = {
      {"checked, nothing wrong", 0, {0, 0, 0}, true, false, false},
      {"revocation servers unreachable", 0x80092013, {kUnknown | kOffline, kUnknown | kOffline, 0}, true, true, false},
      {"revocation failure, status unknown", 0x800B010E, {kUnknown, 0, 0}, true, true, false},
      {"no revocation check possible", 0x80092012, {kUnknown}, true, true, false},
      // The leaf's list was reachable (or cached) and names it; the issuer's
      // was not, and that is what the overall answer reports.
      {"leaf revoked, issuer's status offline", 0x800B010E, {kRevoked, kUnknown | kOffline, 0}, false, false, true},
      {"issuer revoked, leaf offline", 0x80092013, {kUnknown | kOffline, kRevoked, 0}, false, false, true},
      {"revoked (certificate error)", 0x800B010C, {kRevoked, 0}, false, false, true},
      {"revoked (crypt error), no chain", 0x80092010, {}, false, false, true},
      {"untrusted root and offline", 0x800B0109, {kUnknown, kUntrusted | kUnknown}, false, false, false},
      {"bad digest", 0x80096010, {}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const win::TrustDecision d = win::DecideTrust(c.rc, c.chain);
    EXPECT_EQ(d.accepted, c.accepted);
    EXPECT_EQ(d.revocationUnknown, c.unknown);
    EXPECT_EQ(d.revoked, c.revoked);
  }
}

}  // namespace
}  // namespace platform
