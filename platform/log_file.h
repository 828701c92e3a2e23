// The service's log file: opened for appending (created when missing) and
// kept open for the life of the process.
#pragma once

#include <string>

#include "base/error.h"
#include "base/log.h"

namespace platform {

// The platform's fixed log folder.
std::string DefaultLogDir();

// A log sink that writes each line to the file in one write. A symbolic
// link in the file's place is refused: whoever can write to the folder
// must not steer the service's writes to another file.
base::Result<base::LogSink> OpenLogFileSink(const std::string& path);

// Creates the log folder with any missing parents. Who may read and write
// in it is the platform's business: on POSIX each new folder is readable by
// all and writable by its owner only (the service's account), whatever the
// process's umask, and existing folders are left as they are. On Windows a
// folder that another account made first (any user may create folders in
// ProgramData) is taken back: owner, access list, and whatever that
// account put in it; recovered then tells what was done, for the log.
// Fails with the cause's text.
base::Status MakeLogDir(const std::string& dir, std::string* recovered = nullptr);

}  // namespace platform
