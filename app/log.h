// The app's diagnostics: one line per message on standard error, each
// beginning "[vantelui] ", written in one piece so that lines from different
// tasks never interleave. The app keeps no log file.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace app {

// Receives each whole line, tag included, without the line feed.
using LogSink = std::function<void(std::string_view line)>;

// Replaces the sink and returns the previous one; an empty sink restores
// standard error.
LogSink SetLogSink(LogSink sink);

// Writes "[vantelui] " + text as one line; control characters in text
// (line breaks included) are written as \xNN.
void Log(std::string_view text);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace app
