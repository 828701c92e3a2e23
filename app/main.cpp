// vantelui's entry. The window backend comes with the GTK shell; until then
// the program runs single commands headless with --invoke.
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--invoke") {
    return app::invoke_main(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  std::fputs("error while running VANTEL VPN: this build has no window backend; "
             "use vantelui --invoke COMMAND [JSON-ARGS]\n",
             stderr);
  return 1;
}
