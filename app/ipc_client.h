// The app's side of the control pipe: send_command (open, write one line,
// close), fetch_state (read the first line within 1 second) and
// listen_events (the long-lived listener that mirrors the service's state).
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "app/context.h"
#include "base/io.h"

namespace app {

// A line longer than this is a read error: the service writes short event
// lines, and no peer may make the app allocate without bound.
inline constexpr size_t kMaxPipeLine = 1 << 20;

// Reads lines through an 8 KiB buffer. A line ends at a line feed (the line
// feed and a carriage return before it are dropped); a last line without one
// still counts. Bytes that are not UTF-8 make the read fail.
class LineReader {
 public:
  explicit LineReader(base::Reader& r, size_t max_line = kMaxPipeLine) : r_(r), max_line_(max_line) {}
  // The next line, or ErrEOF() at the end of the stream, or the failure.
  base::Result<std::string> ReadLine();

 private:
  base::Reader& r_;
  const size_t max_line_;
  uint8_t buf_[8192];
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

bool IsValidUtf8(std::string_view s);

// The compact line that carries cmd: keys in ascending byte order, a line
// feed at the end.
std::string EncodeCommandLine(const nlohmann::json& cmd);

base::Status send_command(App& app, const nlohmann::json& cmd);

// The state text from the service's first line; empty when none could be
// read in time; an error for a line that is not JSON.
base::Result<std::string> fetch_state(App& app);

// The page command "get_status": never fails.
std::string get_status(App& app);

// Runs until stop is requested (the program's whole life in the app).
// retry is the pause between connections (2 seconds in the app). Tells the
// page by "service_link" {"reachable": true|false} whenever it opens the pipe
// or loses it (then every attempt); without the pipe the tray shows
// not-connected.
void listen_events(App& app, std::stop_token stop,
                   std::chrono::milliseconds retry = std::chrono::seconds(2));

// Starts the service without waiting and without reporting anything.
void start_service(App& app);

}  // namespace app
