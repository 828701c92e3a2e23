/*
 * Builds each log line from a time prefix and the text, then hands it to the current sink, or to
 * standard error when none is set. One mutex guards the sink and the prefix setting and stays held
 * while the line is delivered, which keeps lines whole.
 */
#include "base/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <unistd.h>

namespace base {
namespace {

void WriteStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // write may take only part of the line, so the loop goes on from where it stopped, and a call
    // interrupted by a signal is repeated.
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

struct LogState {
  std::mutex mu;
  LogSink sink;        // guarded by mu; empty = standard error
  bool micros = false;  // guarded by mu
};

LogState& State() {
  static LogState* s = new LogState();  // never destroyed: threads may log during exit
  return *s;
}

}  // namespace

std::string LogTimePrefix(long long unix_micros, bool micros) {
  const time_t secs = static_cast<time_t>(unix_micros / 1000000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  if (micros) {
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, unix_micros % 1000000);
  }
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

LogSink SetLogSink(LogSink sink) {
  LogState& s = State();
  std::lock_guard lock(s.mu);
  // The old sink leaves through the parameter. Since LogLine calls the sink under the same lock,
  // the old one is no longer running when this returns, and its owner may then destroy what it
  // captured.
  std::swap(s.sink, sink);
  return sink;
}

void SetLogMicroseconds(bool on) {
  LogState& s = State();
  std::lock_guard lock(s.mu);
  s.micros = on;
}

void LogLine(std::string_view text) {
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  LogState& s = State();
  // Held through the sink call, so a sink must not log or change the log settings: the mutex isn't
  // recursive and the thread would block on itself.
  std::lock_guard lock(s.mu);
  std::string line = LogTimePrefix(now, s.micros);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (s.sink) {
    s.sink(line);
  } else {
    WriteStderr(line);
  }
}

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xD0 would be negative, pass as below 0x20 and be
    // escaped.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace base
