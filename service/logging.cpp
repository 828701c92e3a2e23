/*
 * Picks the log folder and moves the process log into a file there; a failure at either step
 * returns before the current sink is touched.
 */
#include "service/logging.h"

#include <cstdlib>
#include <filesystem>

#include "base/log.h"
#include "platform/log_file.h"

namespace service {

std::string LogDir() {
  const char* env = std::getenv("VANTEL_LOG_DIR");
  // A variable set to the empty string counts as unset.
  return env != nullptr && env[0] != '\0' ? env : platform::DefaultLogDir();
}

base::Status setupLogging(const std::string& dir) {
  std::string recovered;
  if (auto st = platform::MakeLogDir(dir, &recovered); !st) {
    return base::Fail(base::Error::Wrap("mkdir " + dir, st.error()));
  }
  const std::string path = (std::filesystem::path(dir) / kLogFileName).string();
  auto sink = platform::OpenLogFileSink(path);
  if (!sink) return base::Fail(base::Error::Wrap("open " + path, sink.error()));
  base::SetLogSink(std::move(*sink));
  base::SetLogMicroseconds(true);
  // Held back until the new sink is in place, so the warning lands in the file.
  if (!recovered.empty()) base::Logf("[vantelsvc] warn: {}", recovered);
  return {};
}

}  // namespace service
