// The one logging function of the programs: every call writes one whole
// line, "2006/01/02 15:04:05 " + text + "\n", to the current sink in a
// single write, so lines from different threads never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

// Receives each finished line (time prefix and line feed included).
using LogSink = std::function<void(std::string_view line)>;

// Replaces the sink and returns the previous one. An empty sink restores the
// default, which writes to standard error.
LogSink SetLogSink(LogSink sink);

// Adds ".000000" microseconds to the time prefix (used once the log file is
// open).
void SetLogMicroseconds(bool on);

// Writes text as one line. A line feed is added unless the text ends with
// one; inner line feeds stay, and only the first line carries the prefix.
void LogLine(std::string_view text);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Outside input (a server's session identifier, an address, a pipe line)
// made fit for one log line: control characters other than tab, line
// breaks included, become \xNN; everything else is kept as it is.
std::string EscapeControl(std::string_view text);

// Formats the time prefix for a given Unix time in microseconds, in local
// time (exposed for tests).
std::string LogTimePrefix(long long unix_micros, bool micros);

}  // namespace base
