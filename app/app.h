// Start-up pieces that every shell backend uses: the setup step, the
// hand-over on a second start, and the headless `--invoke` entry.
#pragma once

#include <string>
#include <vector>

#include "app/context.h"
#include "app/shell/page_message.h"

namespace app {

// The update manifest's address: builtin, or the value of
// VANTEL_UPDATE_MANIFEST_URL when it is set and not empty.
std::string ManifestUrl(const std::string& builtin, const char* env_value, bool test_build);

// VANTEL_AUTOMATION: "1" lets a WebDriver client drive the page.
bool AutomationAllowed(const char* env_value);

// The setup step, run once on the window thread after the window exists:
// starts the listener, builds the tray, makes closing the window hide it.
base::Status setup(App& app);

// The page's calls of a shell backend, run through the app's command table.
shell::PageCall PageCallFor(App& app);

// A second start handed over to this copy: restore, show and focus "main".
void on_second_instance(App& app);

// A start that failed (the shell, its window, or the setup step): the
// message on standard error; answers the exit status to end with.
int start_failed(const base::Error& e);

// `vantelui --invoke COMMAND [JSON-ARGS]`: runs one command with a headless
// shell; the answer goes to standard output (exit 0), an error text to
// standard error (exit 1), events to standard error as JSON lines.
int invoke_main(const std::vector<std::string>& args);

// The window program: runs until the orderly exit; answers the exit status.
int run_window_app(int argc, char** argv);

}  // namespace app
