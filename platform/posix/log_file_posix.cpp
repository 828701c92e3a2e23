#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/log_file.h"

namespace platform {

std::string DefaultLogDir() { return "/var/log/vantel-vpn"; }

base::Status MakeLogDir(const std::string& dir, std::string*) {
  if (dir.empty()) return base::Fail(std::strerror(ENOENT));
  // Each prefix that ends before a slash, then the whole path.
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string part = dir.substr(0, end);
    if (!part.empty() && part.back() != '/') {
      if (::mkdir(part.c_str(), 0755) == 0) {
        // mkdir's mode passes through the umask; set it exactly, on the
        // folder just made (not on what a link in its place points to).
        const int fd = ::open(part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || ::fchmod(fd, 0755) != 0) {
          const int err = errno;
          if (fd >= 0) ::close(fd);
          return base::Fail(std::strerror(err));
        }
        ::close(fd);
      } else if (errno != EEXIST) {
        return base::Fail(std::strerror(errno));
      }
    }
    if (end == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(std::strerror(ENOTDIR));
  return {};
}

base::Result<base::LogSink> OpenLogFileSink(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(std::strerror(errno));
  // Never closed: the file stays open while the process runs.
  return base::LogSink([fd](std::string_view line) {
    // O_APPEND and one write per line keep lines whole, also against a
    // second process appending to the same file.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  });
}

}  // namespace platform
