// The service handler: what the service manager drives while the service
// runs. It reports running, answers status questions, and on stop or
// shutdown ends an established session, closes the pipe server, gives the
// last events a moment to reach the clients, and reports stopped.
#pragma once

#include <chrono>

#include "platform/service_control.h"
#include "service/ipc_server.h"
#include "service/manager.h"

namespace service {

// The manager and the pipe server are shared, not owned.
class Handler final : public platform::ServiceHandler {
 public:
  Handler(Manager& manager, IPCServer& ipcSrv) : manager_(manager), ipcSrv_(ipcSrv) {}

  platform::ExecuteResult Execute(const std::vector<std::string>& args, platform::ControlRequests& requests,
                                  const platform::StatusSink& status) override;

  // The pause between closing the pipe server and reporting stopped.
  static constexpr std::chrono::milliseconds kStopPause{300};

 private:
  Manager& manager_;
  IPCServer& ipcSrv_;
};

}  // namespace service
