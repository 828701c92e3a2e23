// The connection manager: the one owner of the connection state. It runs at
// most one connect attempt at a time on a task of its own, keeps the
// established session, ends it on request, and puts every change of state
// on the event queue for the pipe server.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "service/event_queue.h"
#include "service/tunnel/session_seam.h"
#include "service/signal.h"

namespace service {

// Created once per process; shared (not owned) by the pipe server and the
// service handler.
class Manager {
 public:
  Manager(EventQueue& events, DialFunc dial);
  // Ends an established session and waits for the connect task; a dial in
  // progress is cancelled and its rollback waited for.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts a connect attempt and returns at once, or refuses it with
  // "already connecting" / "already connected".
  base::Status Connect(const ConnectParams& params);
  // Returns once an established session is torn down; with none (also
  // while connecting) it does nothing.
  void Disconnect();
  // For a service stop or a stop signal: cancels a connect attempt in
  // progress and waits up to limit for its rollback, or ends an
  // established session and waits for its teardown. A connect that comes
  // later is cancelled at once. True when everything had come back within
  // the limit.
  bool Stop(std::chrono::milliseconds limit = kStopDialWait);
  static constexpr std::chrono::milliseconds kStopDialWait{10'000};
  std::string State() const;

 private:
  // Queues without waiting; called with mu_ held.
  void sendEvent(StateEvent e);
  // Sets state_ and queues e (with that state) under one hold of mu_.
  void setState(std::string_view state, StateEvent e);
  void runConnectTask(const ConnectParams& params, std::stop_token stop);
  void connect(const ConnectParams& params, std::stop_token stop);
  void recoverFromFault(const std::string& fault);

  // mu_ is held only around reads and writes of these two and the queueing
  // of the event that announces a change (which never waits); never while
  // waiting, dialing or logging.
  mutable std::mutex mu_;
  std::shared_ptr<ActiveSession> active_;  // guarded by mu_; set only while "connected"
  std::string state_;                      // guarded by mu_

  EventQueue& events_;
  const DialFunc dial_;

  std::mutex taskMu_;
  std::jthread task_;                      // guarded by taskMu_: the current or last connect task
  std::shared_ptr<Signal> taskDone_;       // guarded by taskMu_: closed when that task has ended
  bool stopping_ = false;                  // guarded by taskMu_
};

}  // namespace service
