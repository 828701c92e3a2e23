// The service's log: one file in the log folder, lines stamped with date,
// time and microseconds; standard error (whole seconds) until it is open
// or when it cannot be opened.
#pragma once

#include <string>

#include "base/error.h"

namespace service {

inline constexpr const char* kLogFileName = "vantelsvc.log";

// $VANTEL_LOG_DIR when set, else the platform's fixed folder.
std::string LogDir();

// Creates dir with its parents, opens dir/vantelsvc.log for appending and
// points the log at it. Fails with "mkdir %s: %w" or "open %s: %w".
base::Status setupLogging(const std::string& dir);

}  // namespace service
