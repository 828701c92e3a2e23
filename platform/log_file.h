// The service's log file: opened for appending (created when missing) and
// kept open for the life of the process.
#pragma once

#include <string>

#include "base/error.h"
#include "base/log.h"

namespace platform {

// The platform's fixed log folder.
std::string DefaultLogDir();

// Creates the log folder with any missing parents. Who may read and write
// in it is the platform's business.
base::Status MakeLogDir(const std::string& dir);

// A log sink that writes each line to the file in one write.
base::Result<base::LogSink> OpenLogFileSink(const std::string& path);

}  // namespace platform
