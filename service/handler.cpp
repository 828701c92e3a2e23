#include "service/handler.h"

#include <thread>

#include "base/log.h"

namespace service {

using platform::ServiceStatus;
using platform::SvcState;

platform::ExecuteResult Handler::Execute(const std::vector<std::string>&, platform::ControlRequests& requests,
                                         const platform::StatusSink& status) {
  status(ServiceStatus{.State = SvcState::StartPending});
  status(ServiceStatus{.State = SvcState::Running, .AcceptsStopShutdown = true});
  base::LogLine("[vantelsvc] service running");
  while (auto req = requests.Next()) {
    switch (req->Cmd) {
      case platform::kControlInterrogate:
        status(req->CurrentStatus);
        break;
      case platform::kControlStop:
      case platform::kControlShutdown:
        base::LogLine("[vantelsvc] received stop/shutdown command");
        status(ServiceStatus{.State = SvcState::StopPending});
        // Returns once routes, DNS and adapter are back: a session is torn
        // down, a connect attempt is cancelled and its rollback waited for
        // (bounded).
        manager_.Stop();
        ipcSrv_.Close();
        std::this_thread::sleep_for(kStopPause);
        status(ServiceStatus{.State = SvcState::Stopped});
        return {};
      default:
        break;
    }
  }
  return {};
}

}  // namespace service
