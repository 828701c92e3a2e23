// Launching a downloaded installer: the signature check and the elevated
// start (WinVerifyTrust and ShellExecuteW "runas" on Windows; osslsigncode
// and pkexec here).
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <string>

#include "base/error.h"

namespace platform {

struct SignaturePolicy {
  // The signer's subject must contain this text as its common name.
  std::string publisher;
  // Certificates to trust (a PEM file); empty means the system's store.
  std::string ca_file;
  // Receives notes worth a log line (a revocation status that could not be
  // checked, a revoked certificate); may be empty.
  std::function<void(std::string_view)> log;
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

// A copy of a file that nobody can change any more, so that what is checked
// is what is launched (the download folder is the user's to write). Here a
// sealed in-memory file; on Windows the file opened with writers and
// deleters shut out, kept open from the check to the launch. The check and
// the launch both go by path(), which stays valid while this lives.
class HeldFile {
 public:
  virtual ~HeldFile() = default;
  virtual const std::string& path() const = 0;
};

// Holds the regular file at path (a link is refused).
base::Result<std::unique_ptr<HeldFile>> HoldFile(const std::string& path);

// The user's local application data folder.
base::Result<std::string> LocalDataDir();

}  // namespace platform
