// Test support: collects the service's log lines while in scope, without the
// time prefix and the final line feed.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace base::testing {

class LogCapture {
 public:
  LogCapture() {
    prev_ = SetLogSink([this](std::string_view line) {
      // The prefix is "YYYY/MM/DD HH:MM:SS[.uuuuuu] ": two space-separated fields.
      size_t sp = line.find(' ');
      sp = sp == std::string_view::npos ? 0 : line.find(' ', sp + 1);
      std::string_view text = sp == std::string_view::npos ? line : line.substr(sp + 1);
      if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      std::lock_guard lock(mu_);
      lines_.emplace_back(text);
    });
  }
  ~LogCapture() { SetLogSink(std::move(prev_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  LogSink prev_;
};

}  // namespace base::testing
