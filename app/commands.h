// The table of commands that the page calls by name with a JSON object of
// named arguments. Unknown names and missing or mistyped arguments are
// refused before anything runs.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context.h"

namespace app {

// Runs one command; the answer is a JSON value or an error text. Once stop
// is set, a command that waits on the network ends soon with an error.
base::Result<nlohmann::ordered_json> invoke_command(App& app, std::string_view name, const nlohmann::json& args,
                                                    std::stop_token stop = {});

// What a shell backend calls for each page call: the command runs as a
// task of the runtime, off the window thread, and reply gets its answer
// there (the backend hands it back to the page on its own thread).
using CommandReply = std::function<void(base::Result<nlohmann::ordered_json>)>;
// cancel: set when nothing waits for the answer any more (the page that
// asked is gone).
void dispatch_command(App& app, std::string name, nlohmann::json args, CommandReply reply,
                      std::stop_token cancel = {});

// The names the table knows, built-in "version" included.
std::vector<std::string> command_names();

}  // namespace app
