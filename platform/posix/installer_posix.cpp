// Installer launch here: the Authenticode signature is checked with
// osslsigncode (intact, and trusted up to a known authority), the signer is
// read from the certificate inside the signature with OpenSSL, and the file
// is started with administrator rights through pkexec. The user's data
// folder follows the XDG rules.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/gotext.h"
#include "base/process.h"
#include "platform/installer.h"
#include "platform/pe_image.h"
#include "platform/signer_cert.h"

extern char** environ;

namespace platform {
namespace {

// The signer named by the file's signature must be the publisher: the one
// signer's certificate, taken from the signature itself (never from a text
// report, where a "/" or a second name inside a field can pass for the name),
// must carry exactly one common name, equal to the publisher, and be meant
// for code signing.
base::Status CheckSigner(const std::string& path, const std::string& publisher) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(fmt::format("signature check failed: cannot open {}", path));
  auto blob = PeSignatureBlob(in);
  if (!blob) return base::Fail(blob.error());
  const auto* der = reinterpret_cast<const unsigned char*>(blob->data());
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &der, static_cast<long>(blob->size())),
                                                   PKCS7_free);
  if (!p7 || !PKCS7_type_is_signed(p7.get()) || !p7->d.sign) return base::Fail("the signature is damaged");
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
  if (!infos || sk_PKCS7_SIGNER_INFO_num(infos) != 1) return base::Fail("the signature must have exactly one signer");
  // The list is ours, its certificates belong to the signature.
  struct ListFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
  };
  std::unique_ptr<STACK_OF(X509), ListFree> signers(PKCS7_get0_signers(p7.get(), nullptr, 0));
  if (!signers || sk_X509_num(signers.get()) != 1) return base::Fail("the signer's certificate is missing");
  X509* cert = sk_X509_value(signers.get(), 0);

  return CheckSignerCertificate(cert, publisher);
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
    if (auto st = CheckSigner(path, policy.publisher); !st) return st;
    // Intact, and trusted up to a known authority.
    std::vector<std::string> args = {"verify", "-in", path};
    if (!policy.ca_file.empty()) {
      args.insert(args.end(), {"-CAfile", policy.ca_file});
    } else {
      args.insert(args.end(), {"-CAfile", "/etc/ssl/certs/ca-certificates.crt"});
    }
    auto out = base::SystemRunner().Collected("osslsigncode", args);
    if (!out.status) return base::Fail(fmt::format("signature check failed: {}", Reason(out.output)));
    return {};
  }

  long Launch(const std::string& path) override {
    // pkexec asks to be ended with its parent (PR_SET_PDEATHSIG), and the
    // request stays with the program it becomes. This app ends 200 ms after
    // a launch, so pkexec's parent is a small shell that waits for it and
    // outlives the app. The shell tells the pid of pkexec on descriptor 3,
    // or "missing" when there is no pkexec.
    static constexpr const char* kKeeper =
        "command -v pkexec >/dev/null 2>&1 || { echo missing >&3; exit 127; }\n"
        "pkexec \"$1\" 3>&- &\n"
        "echo $! >&3\n"
        "exec 3>&-\n"
        "wait $!\n";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return 0;  // as ShellExecuteW: out of resources
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(kKeeper),
                               const_cast<char*>("sh"), const_cast<char*>(path.c_str()), nullptr};
    pid_t keeper = -1;
    const int rc = ::posix_spawn(&keeper, "/bin/sh", &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string said;
    char buf[64];
    for (ssize_t n; rc == 0 && said.size() < 64 && (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      said.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (rc != 0) return 0;
    pid_t pkexec = 0;
    if (said.starts_with("missing")) {
      pkexec = -1;
    } else {
      for (char c : said) {
        if (c < '0' || c > '9') break;
        pkexec = pkexec * 10 + (c - '0');
      }
    }
    // The shell's own name, which the forked pkexec bears until its exec.
    const std::string shell_name = ProcessName(keeper);
    // pkexec asks for the password and then becomes the installer; until one
    // of the two has happened the outcome is not known (ShellExecuteW, too,
    // returns only after the elevation prompt).
    for (;;) {
      int wstatus = 0;
      const pid_t r = ::waitpid(keeper, &wstatus, WNOHANG);
      if (r == keeper) {
        if (pkexec < 0) return 2;  // as ShellExecuteW: the file was not found
        if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return 42;  // it ran and already ended
        return 5;  // declined, not authorised, or the file could not be started: access denied
      }
      const std::string name = pkexec > 0 ? ProcessName(pkexec) : "";
      if (!name.empty() && name != "pkexec" && name != shell_name) {
        std::thread([keeper] {
          int st = 0;
          ::waitpid(keeper, &st, 0);
        }).detach();
        return 42;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

class SealedCopy final : public HeldFile {
 public:
  explicit SealedCopy(int fd) : fd_(fd), path_(fmt::format("/proc/{}/fd/{}", ::getpid(), fd)) {}
  ~SealedCopy() override { ::close(fd_); }
  const std::string& path() const override { return path_; }

 private:
  const int fd_;
  const std::string path_;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

base::Status WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return base::Fail(std::strerror(errno));
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

// The copy is an in-memory file sealed against every change (by anyone,
// its owner and root included); the launcher runs it through its
// /proc/<pid>/fd name, which lives as long as this process holds it.
base::Result<std::unique_ptr<HeldFile>> HoldFile(const std::string& path) {
  auto fail = [&](std::string_view what) {
    return base::Fail(fmt::format("hold the installer: {} {}: {}", what, path, std::strerror(errno)));
  };
  Fd src{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (src.fd < 0) return fail("open");
  struct stat st{};
  if (::fstat(src.fd, &st) != 0) return fail("stat");
  if (!S_ISREG(st.st_mode)) return base::Fail(fmt::format("hold the installer: {} is not a regular file", path));
  Fd copy{::memfd_create("vantelvpn-setup", MFD_CLOEXEC | MFD_ALLOW_SEALING)};
  if (copy.fd < 0) return fail("copy");
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(src.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read");
    if (n == 0) break;
    if (auto w = WriteAll(copy.fd, buf.data(), static_cast<size_t>(n)); !w) {
      return base::Fail(fmt::format("hold the installer: copy {}: {}", path, w.error().message()));
    }
  }
  // Only its owner (and root, who launches it) may read and run it.
  if (::fchmod(copy.fd, 0500) != 0) return fail("chmod");
  if (::fcntl(copy.fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) {
    return fail("seal");
  }
  auto held = std::make_unique<SealedCopy>(copy.fd);
  copy.fd = -1;
  return held;
}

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
