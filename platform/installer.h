// Launching a downloaded installer: the signature check and the elevated
// start (WinVerifyTrust and ShellExecuteW "runas" on Windows; osslsigncode
// and pkexec here).
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

struct SignaturePolicy {
  // The signer's subject must contain this text as its common name.
  std::string publisher;
  // Certificates to trust (a PEM file); empty means the system's store.
  std::string ca_file;
};

class Installer {
 public:
  virtual ~Installer() = default;
  // Succeeds only when the file's signature is present, intact, trusted and
  // made by the policy's publisher.
  virtual base::Status VerifySignature(const std::string& path, const SignaturePolicy& policy) = 0;
  // Starts the file with administrator rights. Answers 33 or more when it
  // started, or a value of 32 or less (in the manner of ShellExecuteW) when
  // it could not be started or the user declined.
  virtual long Launch(const std::string& path) = 0;
};

// The real one for this system.
Installer& SystemInstaller();

// The user's local application data folder.
base::Result<std::string> LocalDataDir();

}  // namespace platform
