// A pending stop reported with a rising checkpoint while the teardown runs,
// so the service manager (and a shutdown waiting on it) sees progress and
// does not take the service for hung.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/service_control.h"

namespace platform::win {

class StopProgress {
 public:
  using Sink = std::function<void(const ServiceStatus&)>;
  // Every `every`, a pending stop is reported again with the next
  // checkpoint and waitHint (each report promises the next within it).
  StopProgress(Sink sink, std::chrono::milliseconds every, uint32_t waitHint);
  ~StopProgress();
  StopProgress(const StopProgress&) = delete;
  StopProgress& operator=(const StopProgress&) = delete;

  // Passes s on. A pending stop starts the reports at checkpoint 1; any
  // other state ends them, and nothing is reported after it but what the
  // next call brings.
  void Report(ServiceStatus s);

 private:
  void tick();

  const Sink sink_;
  const std::chrono::milliseconds every_;
  const uint32_t waitHint_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;    // guarded by mu_
  bool quit_ = false;       // guarded by mu_
  uint32_t checkPoint_ = 0; // guarded by mu_
  std::thread ticker_;      // started at the first pending stop
};

}  // namespace platform::win
