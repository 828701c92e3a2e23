// The service's log file: opened for appending (created when missing) and
// kept open for the life of the process.
#pragma once

#include <string>

#include "base/error.h"
#include "base/log.h"

namespace platform {

// A log sink that writes each line to the file in one write.
base::Result<base::LogSink> OpenLogFileSink(const std::string& path);

}  // namespace platform
