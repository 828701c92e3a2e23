// Test installers: the smallest PE program that signing tools take, with a
// version resource when asked, and a throwaway certificate authority that
// issues code-signing certificates and signs files with osslsigncode.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace testsupport {

// A PE32+ program: headers, a code section with a single "ret", and, with a
// version, a resource section whose version resource carries that file
// version (for example {1, 3, 0, 0}).
std::string TinyPe(std::optional<std::array<uint16_t, 4>> file_version = std::nullopt);

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

// A certificate authority made fresh in a folder (which must exist and
// outlive it). Failures stop the test that uses it (gtest assertions).
class TestSigner {
 public:
  explicit TestSigner(std::string dir);
  // The CA's certificate, to trust.
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  // Issues the certificate "name" for subject (in openssl's -subj form,
  // "/O=Maker/CN=VANTEL VPN") with these extension lines.
  void Issue(const std::string& name, const std::string& subject,
             const std::string& extensions = kCodeSigning);
  // Signs the file in with the certificate "name" into out.
  void Sign(const std::string& name, const std::string& in, const std::string& out);

  static constexpr const char* kCodeSigning =
      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n";

 private:
  std::string dir_;
};

}  // namespace testsupport
