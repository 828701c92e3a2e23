#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/log_file.h"

namespace platform {

std::string DefaultLogDir() { return "/var/log/vantel-vpn"; }

base::Status MakeLogDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(ec.message());
  return {};
}

base::Result<base::LogSink> OpenLogFileSink(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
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
