// Reading one message that the page posts to the shell:
// {"id":N,"cmd":"<name>","args":{...}}. Platform-free, so every shell backend
// reads page messages the same bounded way.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app::shell {

// A page message longer than this is refused unread; the page's largest
// real message (a connect command with a voucher) is a few kilobytes.
inline constexpr size_t kMaxPageMessage = 1 << 20;

struct PageMessage {
  int64_t id = 0;
  std::string cmd;
  nlohmann::json args;  // an empty object when the message has none
};

struct PageMessageError {
  std::optional<int64_t> id;  // set when the message names one: answer it
  std::string why;
};

// Reads text through the app's bounded JSON reader (nesting depth limited,
// strict UTF-8): whatever the page sends, this neither crashes nor recurses
// without bound.
std::expected<PageMessage, PageMessageError> ReadPageMessage(std::string_view text);

// A page call as a shell backend hands it on: the command's name and
// arguments, and the reply that takes the answer back to the page (callable
// from any thread). cancel is set once the page that asked is gone or the
// shell is torn down.
using PageCall = std::function<void(std::string name, nlohmann::json args,
                                    std::function<void(bool ok, const nlohmann::ordered_json& value)> reply,
                                    std::stop_token cancel)>;

// The script that answers page call id: window.__vantel.resolve(id, ok, value).
std::string ResolveScript(int64_t id, bool ok, const nlohmann::ordered_json& value);
// The script that sends an event to the page: window.__vantel.emit(event, payload).
std::string EmitScript(std::string_view event, const nlohmann::json& payload);

}  // namespace app::shell
