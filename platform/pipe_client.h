// The client side of the control pipe (a Unix domain socket here, the named
// pipe on Windows).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/io.h"
#include "platform/pipe.h"

namespace platform {

class PipeClientConn : public base::Reader, public base::Writer {
 public:
  // Reads wait at most until this time (ErrTimeout() after it); the default
  // is no limit.
  virtual void SetReadDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // Wakes a blocked read from another thread; later reads see end of stream.
  virtual void Cancel() = 0;
};

// The pipe's name is DefaultPipePath() of platform/pipe.h.

// Opens the pipe: a missing pipe fails at once with the system's message; a
// pipe whose instances are all busy is waited for a moment (Windows) before
// it fails so.
base::Result<std::unique_ptr<PipeClientConn>> OpenPipe(const std::string& name);

}  // namespace platform
