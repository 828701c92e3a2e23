// Installer launch here: the Authenticode signature is checked with
// osslsigncode, and the file is started with administrator rights through
// pkexec. The user's data folder follows the XDG rules.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/process.h"
#include "platform/installer.h"

extern char** environ;

namespace platform {
namespace {

// The common name in a subject line of osslsigncode's report, such as
// "Subject: /C=DE/O=Maker/CN=VANTEL VPN".
std::string CommonName(std::string_view subject) {
  const size_t at = subject.find("/CN=");
  if (at == std::string_view::npos) return "";
  std::string_view cn = subject.substr(at + 4);
  return std::string(cn.substr(0, cn.find('/')));
}

// Why osslsigncode refused a file, from its report.
std::string Reason(std::string_view report) {
  size_t pos = 0;
  std::string fallback = "the signature is not valid";
  while (pos < report.size()) {
    size_t eol = report.find('\n', pos);
    if (eol == std::string_view::npos) eol = report.size();
    std::string_view line = report.substr(pos, eol - pos);
    pos = eol + 1;
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    if (line.starts_with("Error: ")) return std::string(line.substr(7));
    if (line.starts_with("No signature found")) return "no signature found";
    if (line.find("MISMATCH") != std::string_view::npos) fallback = "the file does not match its signature";
  }
  return fallback;
}

// The name a process runs under now (it changes when pkexec hands over to
// the program it started).
std::string ProcessName(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(in, name);
  return name;
}

class PosixInstaller final : public Installer {
 public:
  base::Status VerifySignature(const std::string& path, const SignaturePolicy& policy) override {
    std::vector<std::string> args = {"verify", "-in", path};
    if (!policy.ca_file.empty()) {
      args.insert(args.end(), {"-CAfile", policy.ca_file});
    } else {
      args.insert(args.end(), {"-CAfile", "/etc/ssl/certs/ca-certificates.crt"});
    }
    auto out = base::SystemRunner().Collected("osslsigncode", args);
    if (!out.status) return base::Fail(fmt::format("signature check failed: {}", Reason(out.output)));
    // The signer's certificate is the first "Subject:" after "Signer's certificate:".
    const size_t signer = out.output.find("Signer's certificate:");
    if (signer == std::string::npos) return base::Fail("no signer in the signature");
    const size_t subj = out.output.find("Subject:", signer);
    if (subj == std::string::npos) return base::Fail("no signer subject in the signature");
    const size_t eol = out.output.find('\n', subj);
    const std::string cn = CommonName(std::string_view(out.output).substr(subj, eol == std::string::npos ? std::string::npos : eol - subj));
    if (cn != policy.publisher) {
      return base::Fail(fmt::format("signed by {} instead of {}", base::Quote(cn), base::Quote(policy.publisher)));
    }
    return {};
  }

  long Launch(const std::string& path) override {
    std::vector<char*> argv = {const_cast<char*>("pkexec"), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "pkexec", nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return 2;  // as ShellExecuteW: the file was not found
    // pkexec asks for the password and then becomes the installer; until one
    // of the two has happened the outcome is not known (ShellExecuteW, too,
    // returns only after the elevation prompt).
    for (;;) {
      int wstatus = 0;
      const pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
      if (r == pid) {
        if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return 42;  // it ran and already ended
        return 5;  // declined, not authorised, or the file could not be started: access denied
      }
      const std::string name = ProcessName(pid);
      if (!name.empty() && name != "pkexec") {
        std::thread([pid] {
          int st = 0;
          ::waitpid(pid, &st, 0);
        }).detach();
        return 42;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

}  // namespace

Installer& SystemInstaller() {
  static PosixInstaller installer;
  return installer;
}

base::Result<std::string> LocalDataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // The XDG rules: a relative value is to be ignored.
  if (xdg && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return base::Fail("the local application data folder is unknown: HOME is not set");
  return std::string(home) + "/.local/share";
}

}  // namespace platform
