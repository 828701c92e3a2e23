// vantelui's entry. The window backend comes with the GTK shell; until then
// the program runs single commands headless with --invoke.
#include <string>
#include <vector>

#include "app/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--invoke") {
    return app::invoke_main(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  return app::start_failed(
      base::Error::New("this build has no window backend; use vantelui --invoke COMMAND [JSON-ARGS]"));
}
