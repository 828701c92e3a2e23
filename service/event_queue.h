// The queue of state events between the connection manager (producer) and
// the pipe server's broadcast task (consumer). Bounded: a producer never
// waits, and an event that finds the queue full is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace service {

// One change of state. An empty field means the value is not given.
struct StateEvent {
  std::string State;
  std::string Server;
  std::string SessionID;
  std::string Error;  // why a connect attempt failed

  friend bool operator==(const StateEvent&, const StateEvent&) = default;
};

inline constexpr size_t kEventQueueSize = 32;

// Shared by the manager and the pipe server; created once per process.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity = kEventQueueSize) : capacity_(capacity) {}

  // Puts e in without waiting; false (and e dropped) when the queue is full.
  bool TryPut(StateEvent e) {
    {
      std::lock_guard lock(mu_);
      if (q_.size() >= capacity_) return false;
      q_.push_back(std::move(e));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for the next event in queue order; nullopt once stop is requested.
  std::optional<StateEvent> Take(std::stop_token st) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, st, [&] { return !q_.empty(); })) return std::nullopt;
    StateEvent e = std::move(q_.front());
    q_.pop_front();
    return e;
  }

  // The same with a time limit (nullopt when it passes).
  std::optional<StateEvent> TakeFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !q_.empty(); })) return std::nullopt;
    StateEvent e = std::move(q_.front());
    q_.pop_front();
    return e;
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<StateEvent> q_;  // guarded by mu_
};

}  // namespace service
