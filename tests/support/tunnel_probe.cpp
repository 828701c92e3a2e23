// tunnel-probe: drives the dial sequence and the tunnel session from
// standard input, one command per line, for the namespace tests and by hand:
//   connect        dial; prints "connected <server session id>" or "error <text>"
//   disconnect     closes the session and waits for its teardown; prints "disconnected"
//   wait           waits until the session ends by itself; prints "done"
//   cycle N        N times connect and disconnect; prints "cycled N" or "error <text>"
//   stats          prints "threads N fds M"
// The service's log lines go to standard error.
#include <dirent.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "base/log.h"
#include "service/tunnel/dial.h"

namespace {

size_t countEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  // As the service does: a reset connection is an error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  service::ConnectParams params;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--endpoint") params.ServerEndpoint = argv[i + 1];
    else if (a == "--pubkey") params.ServerPubKey = argv[i + 1];
    else if (a == "--voucher") params.VoucherJWT = argv[i + 1];
  }
  auto runner = std::shared_ptr<base::ProcessRunner>(&base::SystemRunner(), [](base::ProcessRunner*) {});
  service::NetConfig net(runner);
  service::DialEnv env{net, service::SystemTunCreator(runner)};
  std::shared_ptr<service::tunnelSession> session;

  auto say = [](const std::string& s) { std::cout << s << std::endl; };
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "connect") {
      auto r = service::dial(params, env);
      if (!r) {
        say("error " + r.error().message());
        continue;
      }
      session = r->session;
      say("connected " + r->serverSessionID);
    } else if (line == "disconnect" && session) {
      session->closeNet();
      session->done().Wait();
      session.reset();
      say("disconnected");
    } else if (line == "wait" && session) {
      session->done().Wait();
      session.reset();
      say("done");
    } else if (line.starts_with("cycle ")) {
      const int n = std::stoi(line.substr(6));
      std::string err;
      for (int i = 0; i < n && err.empty(); ++i) {
        auto r = service::dial(params, env);
        if (!r) {
          err = r.error().message();
          break;
        }
        r->session->closeNet();
        r->session->done().Wait();
      }
      say(err.empty() ? "cycled " + std::to_string(n) : "error " + err);
    } else if (line == "stats") {
      say("threads " + std::to_string(countEntries("/proc/self/task")) + " fds " +
          std::to_string(countEntries("/proc/self/fd")));
    } else if (line == "quit") {
      break;
    } else {
      say("error unknown command " + line);
    }
  }
  return 0;
}
