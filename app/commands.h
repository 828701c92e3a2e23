// The table of commands that the page calls by name with a JSON object of
// named arguments. Unknown names and missing or mistyped arguments are
// refused before anything runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context.h"

namespace app {

// Runs one command; the answer is a JSON value or an error text.
base::Result<nlohmann::ordered_json> invoke_command(App& app, std::string_view name, const nlohmann::json& args);

// What a shell backend calls for each page call: the command runs as a
// task of the runtime, off the window thread, and reply gets its answer
// there (the backend hands it back to the page on its own thread).
using CommandReply = std::function<void(base::Result<nlohmann::ordered_json>)>;
void dispatch_command(App& app, std::string name, nlohmann::json args, CommandReply reply);

// The names the table knows, built-in "version" included.
std::vector<std::string> command_names();

}  // namespace app
