/*
 * Prints events to standard error and hands an exit code, shared under mu_, from Exit to a thread
 * blocked in WaitForExit.
 */
#include "app/shell/headless_shell.h"

#include <cstdio>

#include "app/json_read.h"

namespace app::shell {

base::Status HeadlessShell::Emit(std::string_view event, const nlohmann::json& payload) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["event"] = std::string(event);
  line["payload"] = payload;
  // Invalid UTF-8 becomes U+FFFD here; the default handler would throw.
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return {};
}

void HeadlessShell::Exit(int code) {
  {
    std::lock_guard lock(mu_);
    // The first code wins: Exit(0) then Exit(3) leaves 0.
    if (!exit_code_) exit_code_ = code;
  }
  cv_.notify_all();
}

std::optional<int> HeadlessShell::WaitForExit(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate also catches an Exit made before the wait began.
  cv_.wait_for(lock, limit, [&] { return exit_code_.has_value(); });
  return exit_code_;
}

}  // namespace app::shell
