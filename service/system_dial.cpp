// The program's dial: the real sequence over the system's process runner,
// resolver and adapter. Apart from main.cpp's other parts so that a test
// build of the program can bring a dial of its own.
#include "base/process.h"
#include "service/tunnel/dial.h"
#include "service/net/undo_journal.h"
#include "service/tun/adapter.h"

namespace service {

DialFunc SystemDial() {
  auto runner = std::shared_ptr<base::ProcessRunner>(&base::SystemRunner(), [](base::ProcessRunner*) {});
  // One configuration for the life of the process, shared by every attempt
  // (the manager never runs two at once).
  auto net = std::make_shared<NetConfig>(runner);
  net->setJournal(std::make_shared<UndoJournal>(StateDir()));
  auto env = std::make_shared<DialEnv>(
      DialEnv{.net = *net, .createTun = SystemTunCreator(runner), .checkTun = tun::Adapter::DriverLoadable});
  return [net, env](const ConnectParams& p, std::stop_token stop) -> base::Result<DialResult> {
    auto d = dial(p, *env, std::move(stop));
    if (!d) return base::Fail(d.error());
    return DialResult{d->session, d->serverSessionID};
  };
}

}  // namespace service
