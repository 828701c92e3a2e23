// The installer seam on this system: a real Authenticode check with
// osslsigncode of a small PE file signed by a test CA, pkexec stand-ins on
// PATH, and the data folder rules.
#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "platform/installer.h"
#include "tests/support/child.h"

namespace platform {
namespace {

using ::testing::HasSubstr;

void Put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Put64(std::string& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The smallest PE32+ program that signing tools take: headers and one code
// section holding a single "ret".
std::string TinyPe() {
  std::string b(0x400, '\0');
  b[0] = 'M', b[1] = 'Z';
  Put32(b, 0x3C, 0x40);
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  const size_t coff = 0x44;
  Put16(b, coff, 0x8664);     // x86-64
  Put16(b, coff + 2, 1);      // one section
  Put16(b, coff + 16, 240);   // optional header size
  Put16(b, coff + 18, 0x22);  // executable, large-address aware
  const size_t opt = coff + 20;
  Put16(b, opt, 0x20B);  // PE32+
  Put32(b, opt + 4, 0x200);
  Put32(b, opt + 16, 0x1000);  // entry point
  Put32(b, opt + 20, 0x1000);
  Put64(b, opt + 24, 0x140000000);
  Put32(b, opt + 32, 0x1000);  // section alignment
  Put32(b, opt + 36, 0x200);   // file alignment
  Put16(b, opt + 40, 6);
  Put16(b, opt + 48, 6);
  Put32(b, opt + 56, 0x2000);  // image size
  Put32(b, opt + 60, 0x200);   // headers size
  Put16(b, opt + 68, 2);       // GUI
  Put16(b, opt + 70, 0x8160);
  Put64(b, opt + 72, 0x100000);
  Put64(b, opt + 80, 0x1000);
  Put64(b, opt + 88, 0x100000);
  Put64(b, opt + 96, 0x1000);
  Put32(b, opt + 108, 16);  // data directories
  const size_t sec = opt + 240;
  b.replace(sec, 5, ".text");
  Put32(b, sec + 8, 0x1000);
  Put32(b, sec + 12, 0x1000);
  Put32(b, sec + 16, 0x200);
  Put32(b, sec + 20, 0x200);
  Put32(b, sec + 36, 0x60000020);
  b[0x200] = static_cast<char>(0xC3);
  return b;
}

void Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

class Signature : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir;
    const std::string d = dir_->path();
    auto run = [](const std::string& prog, const std::vector<std::string>& args) {
      auto out = base::SystemRunner().Collected(prog, args);
      ASSERT_TRUE(out.status) << prog << ": " << out.output;
    };
    Write(d + "/signer.cnf", "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n");
    run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.pem",
                    "-days", "2", "-subj", "/CN=Test Root", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign"});
    for (const std::string name : {"maker", "other"}) {
      const std::string cn = name == "maker" ? "VANTEL VPN" : "Someone Else";
      run("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/" + name + ".key", "-out",
                      d + "/" + name + ".csr", "-subj", "/O=Maker/CN=" + cn});
      run("openssl", {"x509", "-req", "-in", d + "/" + name + ".csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                      "-CAcreateserial", "-out", d + "/" + name + ".pem", "-days", "2", "-extfile", d + "/signer.cnf"});
    }
    Write(d + "/plain.exe", TinyPe());
    for (const std::string name : {"maker", "other"}) {
      run("osslsigncode", {"sign", "-certs", d + "/" + name + ".pem", "-key", d + "/" + name + ".key", "-in",
                           d + "/plain.exe", "-out", d + "/" + name + ".exe"});
    }
    std::string tampered;
    {
      std::ifstream in(d + "/maker.exe", std::ios::binary);
      tampered.assign(std::istreambuf_iterator<char>(in), {});
    }
    tampered[0x201] = static_cast<char>(0x90);
    Write(d + "/tampered.exe", tampered);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string P(const std::string& name) { return dir_->path() + "/" + name; }
  static testsupport::TempDir* dir_;
};
testsupport::TempDir* Signature::dir_ = nullptr;

TEST_F(Signature, OnlyAnIntactFileFromTheTrustedPublisherPasses) {
  const SignaturePolicy trusted{"VANTEL VPN", P("ca.pem")};
  auto ok = SystemInstaller().VerifySignature(P("maker.exe"), trusted);
  EXPECT_TRUE(ok) << ok.error().message();

  struct Case {
    std::string file;
    SignaturePolicy policy;
    std::string error;
  } cases[] = {
      {"other.exe", trusted, "signed by \"Someone Else\" instead of \"VANTEL VPN\""},
      {"maker.exe", {"VANTEL", P("ca.pem")}, "signed by \"VANTEL VPN\" instead of \"VANTEL\""},
      {"maker.exe", {"VANTEL VPN", ""}, "unable to get local issuer certificate"},  // the system's store
      {"tampered.exe", trusted, "does not match its signature"},
      {"plain.exe", trusted, "no signature found"},
      {"missing.exe", trusted, "signature check failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.policy.publisher);
    auto st = SystemInstaller().VerifySignature(P(c.file), c.policy);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.error));
  }
}

// pkexec stand-ins first on PATH.
class Launch : public ::testing::Test {
 protected:
  Launch() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {}
  ~Launch() override { ::setenv("PATH", old_path_.c_str(), 1); }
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
  EXPECT_EQ(SystemInstaller().Launch("/tmp/x.exe"), 2);
}

TEST_F(Launch, StartedWhenPkexecBecomesTheProgram) {
  FakePkexec("sleep 0.3; exec sleep 1");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_GT(SystemInstaller().Launch("/tmp/x.exe"), 32);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(LocalDataDir, FollowsTheXdgRules) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const std::string saved_xdg = old_xdg ? old_xdg : "";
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
  if (old_xdg) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
}

}  // namespace
}  // namespace platform
