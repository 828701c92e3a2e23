// The installer seam on this system: a real Authenticode check of small PE
// files signed in the test by a throwaway CA, pkexec stand-ins on
// PATH, and the data folder rules.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "platform/installer.h"
#include "tests/support/child.h"
#include "tests/support/signed_pe.h"

namespace platform {
namespace {

using ::testing::HasSubstr;

void Write(const std::string& path, const std::string& content) { testsupport::WriteFile(path, content); }

// The certificates and files are made once for the suite, since the tests only read them. One
// signer issues the certificates, so they differ in subject or extensions and not in who vouches
// for them.
class Signature : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir;
    const std::string d = dir_->path();
    signer_ = new testsupport::TestSigner(d);
    using S = testsupport::TestSigner;
    const struct {
      const char* name;
      const char* subject;
      std::string extensions;
    } certs[] = {
        {"maker", "/O=Maker/CN=VANTEL VPN", S::kCodeSigning},
        {"other", "/O=Maker/CN=Someone Else", S::kCodeSigning},
        // The organisation's value is "Evil/CN=VANTEL VPN": a reader of the
        // one-line subject text may take its tail for the common name.
        {"smuggled", "/O=Evil\\/CN=VANTEL VPN/CN=Evil Corp", S::kCodeSigning},
        {"two-names", "/O=Evil/CN=VANTEL VPN/CN=Evil Corp", S::kCodeSigning},
        {"no-eku", "/O=Maker/CN=VANTEL VPN", "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"},
        {"server-eku", "/O=Maker/CN=VANTEL VPN",
         "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"},
    };
    Write(d + "/plain.exe", testsupport::TinyPe());
    for (const auto& c : certs) {
      signer_->Issue(c.name, c.subject, c.extensions);
      signer_->Sign(c.name, d + "/plain.exe", d + "/" + c.name + ".exe");
    }
    std::string tampered = testsupport::ReadFile(d + "/maker.exe");
    // One byte changes after signing, so the signature is still present but no longer fits the
    // content. The check has to tell this from a file with no signature.
    tampered[0x201] = static_cast<char>(0x90);
    Write(d + "/tampered.exe", tampered);
  }
  static void TearDownTestSuite() {
    delete signer_;
    delete dir_;
    dir_ = nullptr;
  }
  static std::string P(const std::string& name) { return dir_->path() + "/" + name; }
  static testsupport::TempDir* dir_;
  static testsupport::TestSigner* signer_;
};
testsupport::TempDir* Signature::dir_ = nullptr;
testsupport::TestSigner* Signature::signer_ = nullptr;

TEST_F(Signature, OnlyAnIntactFileFromTheTrustedPublisherPasses) {
  const SignaturePolicy trusted{"VANTEL VPN", P("ca.pem")};
  auto ok = SystemInstaller().VerifySignature(P("maker.exe"), trusted);
  EXPECT_TRUE(ok) << ok.error().message();

  // Each row pins the reason as well as the refusal, so a file turned away for some other cause
  // fails the test. The publisher must match in full: a policy for VANTEL does not accept VANTEL
  // VPN.
  struct Case {
    std::string file;
    SignaturePolicy policy;
    std::string error;
  } cases[] = {
      {"other.exe", trusted, "signed by \"Someone Else\" instead of \"VANTEL VPN\""},
      {"smuggled.exe", trusted, "signed by \"Evil Corp\" instead of \"VANTEL VPN\""},
      {"two-names.exe", trusted, "the signer's certificate names 2 common names"},
      {"no-eku.exe", trusted, "the signer's certificate is not for code signing"},
      {"server-eku.exe", trusted, "the signer's certificate is not for code signing"},
      {"maker.exe", {"VANTEL", P("ca.pem")}, "signed by \"VANTEL VPN\" instead of \"VANTEL\""},
      {"maker.exe", {"VANTEL VPN", ""}, "unable to get local issuer certificate"},  // the system's store
      {"tampered.exe", trusted, "does not match its signature"},
      {"plain.exe", trusted, "no signature found"},
      {"missing.exe", trusted, "signature check failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.policy.publisher);
    auto st = SystemInstaller().VerifySignature(P(c.file), c.policy);
    EXPECT_FALSE(st);
    // An accepted file has no error to read; the failure is already recorded, so the other rows
    // still run.
    if (st) continue;
    EXPECT_THAT(st.error().message(), HasSubstr(c.error));
  }
}

TEST(HoldFile, TheCopyCannotBeChangedAndCanBeRun) {
  testsupport::TempDir dir;
  const std::string original = dir.path() + "/setup.exe";
  Write(original, "#!/bin/sh\necho checked\n");  // written 0644, as a download is
  auto held = HoldFile(original);
  ASSERT_TRUE(held) << held.error().message();
  // Copied out, because the path is checked again after the holder is gone.
  const std::string path = (*held)->path();
  EXPECT_NE(path, original);

  Write(original, "#!/bin/sh\necho swapped\n");
  EXPECT_EQ(testsupport::ReadFile(path), "#!/bin/sh\necho checked\n");
  // Sealed: not even its owner (root here) may write, truncate or grow it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  // Either refusal will do: the open may fail, or it may succeed and the append fail.
  EXPECT_TRUE(fd < 0 || ::write(fd, "more", 4) < 0);
  if (fd >= 0) ::close(fd);
  EXPECT_NE(::truncate(path.c_str(), 0), 0);
  EXPECT_EQ(testsupport::ReadFile(path), "#!/bin/sh\necho checked\n");
  // Whatever runs it may execute it.
  auto out = base::SystemRunner().Collected(path, {});
  ASSERT_TRUE(out.status) << out.output;
  EXPECT_EQ(out.output, "checked\n");

  held->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(HoldFile, OnlyARegularFile) {
  testsupport::TempDir dir;
  Write(dir.path() + "/real.exe", "x");
  // The link leads to a real regular file, so the refusal can only be due to the link itself; its
  // expected text is the one for ELOOP.
  ASSERT_EQ(::symlink((dir.path() + "/real.exe").c_str(), (dir.path() + "/link.exe").c_str()), 0);
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.path() + "/link.exe", "Too many levels of symbolic links"},
      {dir.path(), "not a regular file"},
      {dir.path() + "/missing.exe", "No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto held = HoldFile(c.path);
    ASSERT_FALSE(held);
    EXPECT_THAT(held.error().message(), HasSubstr(c.error));
  }
}

// pkexec stand-ins first on PATH.
class Launch : public ::testing::Test {
 protected:
  Launch() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {}
  ~Launch() override { ::setenv("PATH", old_path_.c_str(), 1); }
  // Puts the temporary folder before the saved PATH, not the current one, so a second call
  // replaces the script without adding the folder twice. The rest of PATH stays reachable for the
  // tools the scripts run.
  void FakePkexec(const std::string& body) {
    Write(dir_.path() + "/pkexec", "#!/bin/sh\n" + body + "\n");
    ASSERT_TRUE(testsupport::Run({"chmod", "+x", dir_.path() + "/pkexec"}));
    ::setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
  }
  testsupport::TempDir dir_;
  std::string old_path_;
};

TEST_F(Launch, DeclinedOrMissingIsAShellErrorCode) {
  FakePkexec("exit 126");
  EXPECT_EQ(SystemInstaller().Launch("/tmp/x.exe"), 5);
  FakePkexec("exit 127");
  EXPECT_EQ(SystemInstaller().Launch("/tmp/x.exe"), 5);
  ::setenv("PATH", dir_.path().c_str(), 1);
  ::unlink((dir_.path() + "/pkexec").c_str());
  // PATH now holds just the emptied folder, so a real pkexec on the system cannot be found.
  // Missing gives 2, where the exits 126 and 127 above gave 5.
  EXPECT_EQ(SystemInstaller().Launch("/tmp/x.exe"), 2);
}

TEST_F(Launch, StartedWhenPkexecBecomesTheProgram) {
  FakePkexec("sleep 0.3; exec sleep 1");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_GT(SystemInstaller().Launch("/tmp/x.exe"), 32);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST_F(Launch, TheProgramOutlivesTheLaunchingThread) {
  // pkexec asks to be ended with its parent (PR_SET_PDEATHSIG, which stays
  // through its exec of the program); the app ends 200 ms after a launch,
  // and the installer must live on. The signal comes when the parent
  // thread ends, so a thread stands for the app here.
  const std::string done = dir_.path() + "/done";
  // The half second keeps the program running past the end of the launching thread, so a signal
  // sent at that end would kill it before it writes the marker.
  Write(dir_.path() + "/setup", "#!/bin/sh\nsleep 0.5\necho installed > \"" + done + "\"\n");
  ASSERT_TRUE(testsupport::Run({"chmod", "+x", dir_.path() + "/setup"}));
  // setpriv sets the signal on itself and then becomes the program named by the first argument,
  // the path given to Launch.
  FakePkexec("exec setpriv --pdeathsig TERM \"$1\"");
  long code = 0;
  std::thread([&] { code = SystemInstaller().Launch(dir_.path() + "/setup"); }).join();
  EXPECT_GT(code, 32);
  // The marker is due after about half a second; the limit makes a killed program fail the read
  // below instead of hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!std::filesystem::exists(done) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(testsupport::ReadFile(done), "installed\n");
}

// An absolute XDG_DATA_HOME wins. A relative one counts as unset, which leaves .local/share under
// HOME, and with neither variable the call fails instead of making up a folder.
TEST(LocalDataDir, FollowsTheXdgRules) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const std::string saved_xdg = old_xdg ? old_xdg : "";
  // Both values are copied, as setenv may invalidate what getenv returned.
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", "/home/u", 1);
  ::setenv("XDG_DATA_HOME", "/data/x", 1);
  EXPECT_EQ(*LocalDataDir(), "/data/x");
  ::setenv("XDG_DATA_HOME", "relative", 1);
  EXPECT_EQ(*LocalDataDir(), "/home/u/.local/share");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(*LocalDataDir(), "/home/u/.local/share");
  ::unsetenv("HOME");
  EXPECT_FALSE(LocalDataDir());
  ::setenv("HOME", saved_home.c_str(), 1);
  // old_xdg is only asked whether the variable was set; the value comes from the copy. If it was
  // not set, the unsetenv above already left it so.
  if (old_xdg) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
}

}  // namespace
}  // namespace platform
