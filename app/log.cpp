#include "app/log.h"

#include "base/log.h"

#include <cstdio>
#include <mutex>

namespace app {
namespace {

std::mutex& SinkMu() {
  static std::mutex mu;
  return mu;
}
LogSink& Sink() {  // guarded by SinkMu()
  static LogSink sink;
  return sink;
}


}  // namespace

LogSink SetLogSink(LogSink sink) {
  std::lock_guard lock(SinkMu());
  LogSink prev = std::move(Sink());
  Sink() = std::move(sink);
  return prev;
}

void Log(std::string_view text) {
  // One message is one line: line breaks and other control characters that
  // outside input (an address, a pipe line) carries are written escaped.
  std::string line = "[vantelui] " + base::EscapeControl(text);
  std::lock_guard lock(SinkMu());
  if (Sink()) {
    Sink()(line);
    return;
  }
  line.push_back('\n');
  // Standard error is unbuffered: one call is one write of the whole line.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace app
