// Files of state that must survive a crash of the service (the undo
// journal): in a folder only the service's account and administrators may
// write, opened for reading and appending with each append made durable
// before it returns, and held exclusively while open so that a second
// process (a repair run beside a live service) cannot act on it too.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// The platform's fixed folder for the service's state.
std::string DefaultStateDir();

// The file name inside the state folder, joined the platform's way.
std::string StatePath(const std::string& dir, const std::string& name);

// Creates the state folder with any missing parents; on POSIX a new folder
// is 0700, on Windows it gets an access list of SYSTEM and Administrators.
base::Status MakeStateDir(const std::string& dir);

class StateFile {
 public:
  virtual ~StateFile() = default;
  // The whole content, from the start.
  virtual base::Result<std::string> ReadAll() = 0;
  // Appends the bytes at the end and waits until they are on disk.
  virtual base::Status Append(std::string_view bytes) = 0;
  // Takes room on disk for that many more bytes past the end, without
  // changing the content, so that appends up to it cannot find the disk
  // full; an error when the disk has no room. Where the file system cannot
  // reserve ahead, nothing is done.
  virtual base::Status Reserve(size_t bytes) {
    (void)bytes;
    return {};
  }
};

// Opens path for reading and appending. With create, a missing file is made
// (readable and writable by its owner only); without it a missing file
// gives a null pointer and no error. Refused with an error: a link in the
// file's place, anything but a regular file, a file owned by another account
// than the service's (root or SYSTEM/Administrators), and a file another
// process holds open through this call. A holder is waited for up to
// lockWait: one that is just ending (a process killed a moment ago, a child
// it was starting) lets go within it. What is returned is the file at path
// when the hold was taken (a holder may remove it before letting go).
base::Result<std::unique_ptr<StateFile>> OpenStateFile(const std::string& path, bool create,
                                                       std::chrono::milliseconds lockWait = {});

// Removes the file (no error when it is already gone).
base::Status RemoveStateFile(const std::string& path);

}  // namespace platform
