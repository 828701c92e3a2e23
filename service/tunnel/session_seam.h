// What the connection manager needs of the tunnel: a dial operation that
// turns a connect request into a running session, and of that session only
// a way to end it and a way to wait for its teardown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace service {

// The input of a connect attempt, taken unchanged from the connect command.
struct ConnectParams {
  std::string VoucherJWT;
  std::string ServerEndpoint;
  std::string ServerPubKey;

  friend bool operator==(const ConnectParams&, const ConnectParams&) = default;
};

// An established session as the manager sees it. Its resources belong to
// the tunnel's own tasks; the manager only ends it and waits.
class ActiveSession {
 public:
  virtual ~ActiveSession() = default;
  // Ends the session: the tunnel's tasks stop and run their teardown
  // (routes, DNS, adapter). Any thread, any number of times; the first acts.
  virtual void closeNet() = 0;
  // Returns once the teardown has finished (the session's done signal),
  // whether it ended through closeNet or on its own.
  virtual void waitDone() = 0;
  // The same with a time limit; true when done was reached.
  virtual bool waitDoneFor(std::chrono::milliseconds limit) = 0;
};

struct DialResult {
  std::shared_ptr<ActiveSession> session;  // never null on success
  std::string sessionID;                   // the server's session identifier
};

// Runs the whole dial sequence for one request. On success the session's
// tasks are already running; on failure whatever it changed is undone and
// the error's text names the failed step. A stop request cancels the
// attempt: it returns soon after, with its changes undone.
using DialFunc = std::function<base::Result<DialResult>(const ConnectParams&, std::stop_token)>;

// The real dial sequence of this program (real TLS, routes, DNS, adapter).
DialFunc SystemDial();

}  // namespace service
