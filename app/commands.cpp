/*
 * Runs page commands by name: one table pairs each name with the arguments it needs and the
 * function that does the work. invoke_command looks the name up, checks the arguments against the
 * table and then calls the function on the caller's thread. dispatch_command puts that same call
 * into a runtime task and passes the answer to a reply function. Since the checks come first, the
 * functions in the table read their arguments without testing for presence or type again.
 */
#include "app/commands.h"

#include <functional>

#include "app/ipc_client.h"
#include "app/json_read.h"
#include "app/resolvers.h"
#include "app/tray.h"
#include "app/updater.h"

namespace app {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

enum class ArgKind { kAny, kString, kObject };

struct Arg {
  const char* name;
  ArgKind kind;
};

// The args list is what invoke_command enforces before run is called. Keys that are not listed are
// ignored, so an argument that run reads with at() belongs in this list too.
struct Command {
  const char* name;
  std::vector<Arg> args;
  std::function<base::Result<ordered_json>(App&, const json&, std::stop_token)> run;
};

// Built on the first call and never changed afterwards, so tasks on several threads can read it
// without a lock and pointers to its entries stay valid.
const std::vector<Command>& Table() {
  static const std::vector<Command> table = {
      {"get_status", {},
       [](App& app, const json&, std::stop_token) -> base::Result<ordered_json> { return get_status(app); }},
      // A control command is an object; nothing else is written to the pipe.
      {"send_command",
       {{"cmd", ArgKind::kObject}},
       [](App& app, const json& a, std::stop_token) -> base::Result<ordered_json> {
         if (auto st = send_command(app, a.at("cmd")); !st) return base::Fail(st.error());
         return ordered_json(nullptr);
       }},
      {"set_locale",
       {{"lang", ArgKind::kString}},
       [](App& app, const json& a, std::stop_token) -> base::Result<ordered_json> {
         set_locale(app, a.at("lang").get<std::string>());
         return ordered_json(nullptr);
       }},
      {"check_for_update", {},
       [](App& app, const json&, std::stop_token st) {
         return check_for_update(app.config, std::chrono::seconds(5), st);
       }},
      {"download_update",
       {{"url", ArgKind::kString}},
       [](App& app, const json& a, std::stop_token st) -> base::Result<ordered_json> {
         DownloadLimits limits;
         // Without this the download would not notice that the app is ending or that the page has
         // gone.
         limits.stop = st;
         auto path = download_update(app, a.at("url").get<std::string>(), limits);
         if (!path) return base::Fail(path.error());
         return ordered_json(*path);
       }},
      {"install_update",
       {{"path", ArgKind::kString}},
       [](App& app, const json& a, std::stop_token) -> base::Result<ordered_json> {
         if (auto st = install_update(app, a.at("path").get<std::string>()); !st) return base::Fail(st.error());
         return ordered_json(nullptr);
       }},
      {"fetch_voucher_servers",
       {{"jwt", ArgKind::kString}},
       [](App&, const json& a, std::stop_token st) {
         return fetch_voucher_servers(a.at("jwt").get<std::string>(), {}, st);
       }},
      {"version", {},
       [](App& app, const json&, std::stop_token) -> base::Result<ordered_json> {
         return ordered_json(app.config.version);
       }},
  };
  return table;
}

}  // namespace

// The task keeps its own copies of the name, the arguments and the reply, but only a reference to
// app, which therefore has to outlive the task.
void dispatch_command(App& app, std::string name, json args, CommandReply reply, std::stop_token cancel) {
  app.runtime.Spawn([&app, name = std::move(name), args = std::move(args), reply = std::move(reply),
                     cancel](std::stop_token st) {
    // Either the app ending or the caller giving up stops the command.
    std::stop_source either;
    // A token that is already set runs its callback right here, so the command then starts with a
    // stopped token. Both callbacks refer to either and must be declared after it: they are
    // destroyed first, and their destructors wait for a callback still running on another thread.
    std::stop_callback on_end(st, [&] { either.request_stop(); });
    std::stop_callback on_cancel(cancel, [&] { either.request_stop(); });
    reply(invoke_command(app, name, args, either.get_token()));
  });
}

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const Command& c : Table()) names.emplace_back(c.name);
  return names;
}

base::Result<ordered_json> invoke_command(App& app, std::string_view name, const json& args, std::stop_token stop) {
  const Command* cmd = nullptr;
  for (const Command& c : Table()) {
    if (name == c.name) cmd = &c;
  }
  if (!cmd) return base::Fail(fmt::format("command {} not found", DumpJson(json(std::string(name)))));
  // Null stands for "no arguments" only where the command takes none: get_status accepts null or
  // {}, while set_locale with null is refused here. That also means find below runs on an object
  // whenever there is something to look for.
  if (!args.is_object() && !(args.is_null() && cmd->args.empty())) {
    return base::Fail(fmt::format("invalid args for command {}: expected an object, found {}", cmd->name,
                                  DescribeJson(args)));
  }
  for (const Arg& a : cmd->args) {
    auto it = args.find(a.name);
    if (it == args.end()) {
      return base::Fail(fmt::format("invalid args for command {}: missing required key {}", cmd->name, a.name));
    }
    if (a.kind == ArgKind::kString && !it->is_string()) {
      return base::Fail(fmt::format("invalid args `{}` for command {}: expected a string, found {}", a.name,
                                    cmd->name, DescribeJson(*it)));
    }
    if (a.kind == ArgKind::kObject && !it->is_object()) {
      return base::Fail(fmt::format("invalid args `{}` for command {}: expected an object, found {}", a.name,
                                    cmd->name, DescribeJson(*it)));
    }
  }
  try {
    return cmd->run(app, args, stop);
  } catch (const std::exception& e) {
    // The JSON library reports misuse by exceptions; a command never
    // lets one escape to the shell.
    return base::Fail(fmt::format("command {} failed: {}", cmd->name, e.what()));
  }
}

}  // namespace app
