// The table of commands that the page calls by name with a JSON object of
// named arguments. Unknown names and missing or mistyped arguments are
// refused before anything runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context.h"

namespace app {

// Runs one command; the answer is a JSON value or an error text.
base::Result<nlohmann::ordered_json> invoke_command(App& app, std::string_view name, const nlohmann::json& args);

// The names the table knows, built-in "version" included.
std::vector<std::string> command_names();

}  // namespace app
