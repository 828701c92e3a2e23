#include "service/manager.h"

#include "service/task_guard.h"

#include <exception>
#include <functional>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "ipc/control.h"

namespace service {


Manager::Manager(EventQueue& events, DialFunc dial)
    : state_(ipc::StateDisconnected), events_(events), dial_(std::move(dial)) {}

Manager::~Manager() {
  Disconnect();
  std::lock_guard lock(taskMu_);
  // An attempt still dialing is cancelled; its rollback is waited for.
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

void Manager::sendEvent(StateEvent e) {
  // Dropped without a trace when full: the state itself stays right and
  // clients can ask for it.
  (void)events_.TryPut(std::move(e));
}

// Each state change queues its event under mu_, so the queue's order is the
// order of the changes: a change made between the unlock and the queueing
// could otherwise overtake it (a connect queueing "connecting" before the
// "disconnected" of the attempt that just ended).
void Manager::setState(std::string_view state, StateEvent e) {
  std::lock_guard lock(mu_);
  state_ = state;
  e.State = state;
  sendEvent(std::move(e));
}

base::Status Manager::Connect(const ConnectParams& params) {
  {
    std::unique_lock lock(mu_);
    if (state_ != ipc::StateDisconnected) {
      std::string now = state_;
      lock.unlock();
      return base::Fail("already " + now);
    }
    state_ = ipc::StateConnecting;
    sendEvent(StateEvent{.State = std::string(ipc::StateConnecting)});
  }
  std::lock_guard lock(taskMu_);
  // The previous task has already left its last state change behind (the
  // state was "disconnected"), so this join waits at most for its log line.
  if (task_.joinable()) task_.join();
  auto done = std::make_shared<Signal>();
  try {
    task_ = std::jthread([this, params, done](std::stop_token stop) {
      runConnectTask(params, stop);
      done->Close();
    });
  } catch (const std::system_error& e) {
    // No thread to be had (the process or user is at its limit): the
    // attempt fails like a dial that fails, and the service goes on.
    const std::string text = std::string("start connect task: ") + e.code().message();
    setState(ipc::StateDisconnected, StateEvent{.Error = text});
    base::Logf("[vantelsvc] connect failed: {}", text);
    return {};
  }
  taskDone_ = done;
  // A stop that came first cancels this attempt at once.
  if (stopping_) task_.request_stop();
  return {};
}

bool Manager::Stop(std::chrono::milliseconds limit) {
  std::shared_ptr<Signal> done;
  {
    std::lock_guard lock(taskMu_);
    stopping_ = true;
    // The dial sees the request and rolls back; an established session is
    // ended by the connect task, which waits for its teardown.
    if (task_.joinable()) task_.request_stop();
    done = taskDone_;
  }
  if (!done) return true;
  if (done->WaitFor(limit)) return true;
  base::Logf("[vantelsvc] stop: the connect attempt did not finish within {}s; exiting without it",
             std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  return false;
}

void Manager::runConnectTask(const ConnectParams& params, std::stop_token stop) {
  std::string fault;
  bool finished = false;
  recoverTask("connect", [&] {
    try {
      connect(params, stop);
    } catch (const std::exception& e) {
      fault = e.what();
      throw;
    } catch (...) {
      fault = "unknown fault";
      throw;
    }
    finished = true;
  });
  if (!finished) recoverFromFault(fault);
}

void Manager::connect(const ConnectParams& params, std::stop_token stop) {
  auto dialed = dial_(params, stop);
  if (!dialed) {
    const std::string text = dialed.error().message();
    base::Logf("[vantelsvc] connect failed: {}", text);
    setState(ipc::StateDisconnected, StateEvent{.Error = text});
    return;
  }
  std::shared_ptr<ActiveSession> session = std::move(dialed->session);
  {
    std::lock_guard lock(mu_);
    active_ = session;
    state_ = ipc::StateConnected;
    sendEvent(StateEvent{.State = std::string(ipc::StateConnected),
                         .Server = params.ServerEndpoint,
                         .SessionID = dialed->sessionID});
  }
  // Both come from outside (the pipe, the server): escaped for the log.
  base::Logf("[vantelsvc] connected: server={} session={}", base::EscapeControl(params.ServerEndpoint),
             base::EscapeControl(dialed->sessionID));
  {
    // A stop (also one that came while dialing) ends the session; its
    // teardown puts the machine back before done.
    std::stop_callback onStop(stop, [&] { session->closeNet(); });
    session->waitDone();
  }
  {
    std::lock_guard lock(mu_);
    active_.reset();
    state_ = ipc::StateDisconnected;
    sendEvent(StateEvent{.State = std::string(ipc::StateDisconnected)});
  }
  base::Logf("[vantelsvc] disconnected: server={}", base::EscapeControl(params.ServerEndpoint));
}

// A fault inside the task must not leave "connecting" behind for good
// (every later connect would be refused): end a session it may have left,
// return to "disconnected" and tell the clients why.
void Manager::recoverFromFault(const std::string& fault) {
  std::shared_ptr<ActiveSession> session;
  {
    std::lock_guard lock(mu_);
    session = std::move(active_);
  }
  if (session) {
    session->closeNet();
    session->waitDone();
  }
  const std::string text = "internal error: " + fault;
  setState(ipc::StateDisconnected, StateEvent{.Error = text});
  base::Logf("[vantelsvc] connect failed: {}", text);
}

void Manager::Disconnect() {
  std::shared_ptr<ActiveSession> session;
  {
    std::lock_guard lock(mu_);
    session = active_;
  }
  if (!session) return;
  session->closeNet();
  // The connect task wakes on the same signal and makes the state change.
  session->waitDone();
}

std::string Manager::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

}  // namespace service
