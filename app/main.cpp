// vantelui's entry: the window program, or one command run headless with
// --invoke (for scripts and tests).
#include <string>
#include <vector>

#include "app/app.h"
#include "glint1/tls_start.h"
#include "platform/service_control.h"

int main(int argc, char** argv) {
  // A write to a connection the other end has closed (the service's pipe,
  // an HTTP peer) must fail as an error, not end the app.
  platform::IgnoreBrokenPipe();
  glint1::StartOpenSsl();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--invoke") {
    return app::invoke_main(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  return app::run_window_app(argc, argv);
}
