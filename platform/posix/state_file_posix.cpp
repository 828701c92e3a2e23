/*
 * Keeps one state file on disk through POSIX calls: makes its folder, opens and locks the file for
 * a single holder, and appends to it durably. The folder has to be made first, since opening makes
 * no parents; reading, reserving and appending then go through the object that OpenStateFile hands
 * out. That object owns the descriptor, and the flock lives as long as it does, so destroying it
 * lets the next opener in.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/state_file.h"

namespace platform {
namespace {

base::Error errnoError(int err) { return base::Error::New(std::strerror(err)); }

class PosixStateFile final : public StateFile {
 public:
  explicit PosixStateFile(int fd) : fd_(fd) {}
  ~PosixStateFile() override { ::close(fd_); }

  base::Result<std::string> ReadAll() override {
    std::string out;
    char buf[8192];
    // pread takes its own offset, so a read can be repeated between appends; 10000 bytes typically
    // arrive as 8192, then 1808, then 0 for the end.
    for (off_t off = 0;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(errnoError(errno));
      }
      if (n == 0) return out;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
  }

  base::Status Reserve(size_t bytes) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return base::Fail(errnoError(errno));
    for (;;) {
      // KEEP_SIZE sets blocks aside past the end without growing the file, so ReadAll still stops
      // at the last appended byte.
      if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, st.st_size, static_cast<off_t>(bytes)) == 0) return {};
      if (errno == EINTR) continue;
      // A file system that cannot reserve ahead: the appends find out.
      if (errno == EOPNOTSUPP || errno == ENOSYS) return {};
      return base::Fail(errnoError(errno));
    }
  }

  base::Status Append(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(errnoError(errno));
      }
      // write may take fewer bytes than asked and the rest goes in the next round, so a failure
      // can leave a part of the bytes in the file.
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (::fdatasync(fd_) != 0) return base::Fail(errnoError(errno));
    return {};
  }

 private:
  int fd_;
};

// fsync of the folder, so that a file just made (or removed) is itself durable.
void syncDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string DefaultStateDir() { return "/var/lib/vantel-vpn"; }

std::string StatePath(const std::string& dir, const std::string& name) { return dir + "/" + name; }

base::Status MakeStateDir(const std::string& dir) {
  if (dir.empty()) return base::Fail(errnoError(ENOENT));
  // The search starts at 1 to pass the leading slash: "/a/b" gives "/a", then "/a/b" once end is
  // npos. For "/a//b" the part "/a/" in between is skipped.
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string part = dir.substr(0, end);
    if (!part.empty() && part.back() != '/') {
      // Parents as usual; the state folder itself for its owner alone.
      const mode_t mode = end == std::string::npos ? 0700 : 0755;
      if (::mkdir(part.c_str(), mode) == 0) {
        // mkdir's mode is cut by the umask, so fchmod sets it exactly; a folder that already stood
        // keeps its mode.
        const int fd = ::open(part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || ::fchmod(fd, mode) != 0) {
          const int err = errno;
          if (fd >= 0) ::close(fd);
          return base::Fail(errnoError(err));
        }
        ::close(fd);
      } else if (errno != EEXIST) {
        return base::Fail(errnoError(errno));
      }
    }
    if (end == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(errnoError(errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(errnoError(ENOTDIR));
  return {};
}

base::Result<std::unique_ptr<StateFile>> OpenStateFile(const std::string& path, bool create,
                                                       std::chrono::milliseconds lockWait) {
  const auto deadline = std::chrono::steady_clock::now() + lockWait;
  for (;;) {
    const int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0);
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
      // An absent file is a success holding a null pointer, so callers must test both the result
      // and the pointer.
      if (errno == ENOENT && !create) return std::unique_ptr<StateFile>();
      if (errno == ELOOP) return base::Fail(fmt::format("{} is a symbolic link", path));
      return base::Fail(errnoError(errno));
    }
    // Owning fd from here on means that each return or retry below closes it and drops the lock.
    auto file = std::make_unique<PosixStateFile>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return base::Fail(errnoError(errno));
    if (!S_ISREG(st.st_mode)) return base::Fail(fmt::format("{} is not a regular file", path));
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
      return base::Fail(fmt::format("{} is owned by uid {}, not by root", path, st.st_uid));
    }
    // Back to blocking I/O (O_NONBLOCK only kept a planted FIFO from hanging the open).
    (void)::fcntl(fd, F_SETFL, O_APPEND);
    // flock has no timeout, hence the polling; the deadline is read after a failed try, so a wait
    // of zero still tries once.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return base::Fail(errnoError(errno));
      if (std::chrono::steady_clock::now() >= deadline) {
        return base::Fail(fmt::format("{} is in use by another process", path));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The holder waited for may have removed the file before letting go
    // (and a new one may stand at path by now): what is held must be what
    // path names, else start again.
    struct stat now {};
    // A path that is gone counts as a mismatch too: without create, the next open then answers
    // null if nothing has taken its place.
    if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;
    // Owner only, whatever it was made or left with.
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) return base::Fail(errnoError(errno));
    if (create) syncDir(path);
    return std::unique_ptr<StateFile>(std::move(file));
  }
}

// A file already gone is a success, and the folder is synced even then, which covers an earlier
// removal.
base::Status RemoveStateFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(errnoError(errno));
  syncDir(path);
  return {};
}

}  // namespace platform
