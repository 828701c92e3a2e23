/*
 * Turns the text a page posts into a checked PageMessage, and builds the scripts that carry
 * answers and events back. ReadPageMessage goes from cheap to costly: size, JSON, object, id, then
 * command and arguments. An error found before the id is read carries no id, and one found after
 * it does, so the caller can answer that call.
 */
#include "app/shell/page_message.h"

#include "app/json_read.h"

namespace app::shell {

std::expected<PageMessage, PageMessageError> ReadPageMessage(std::string_view text) {
  auto fail = [](std::optional<int64_t> id, std::string why) {
    return std::unexpected(PageMessageError{id, std::move(why)});
  };
  if (text.size() > kMaxPageMessage) {
    return fail(std::nullopt, "longer than " + std::to_string(kMaxPageMessage) + " bytes");
  }
  auto msg = ReadJson(text);
  if (!msg) return fail(std::nullopt, "not JSON: " + msg.error().message());
  if (!msg->is_object()) return fail(std::nullopt, "not an object");
  auto id_it = msg->find("id");
  // A whole number of either sign passes; 1.5 and the text "7" are refused.
  if (id_it == msg->end() || !(id_it->is_number_unsigned() || id_it->is_number_integer())) {
    return fail(std::nullopt, "no numeric id");
  }
  PageMessage out;
  out.id = id_it->get<int64_t>();
  auto cmd_it = msg->find("cmd");
  if (cmd_it == msg->end() || !cmd_it->is_string()) return fail(out.id, "invalid message: \"cmd\" must be a text");
  out.cmd = cmd_it->get<std::string>();
  out.args = nlohmann::json::object();
  // A null counts as absent; other types pass unchanged.
  if (auto a = msg->find("args"); a != msg->end() && !a->is_null()) out.args = std::move(*a);
  return out;
}

std::string ResolveScript(int64_t id, bool ok, const nlohmann::ordered_json& value) {
  // The && guard makes this a no-op while the page has no bridge object.
  return "window.__vantel&&window.__vantel.resolve(" + std::to_string(id) + "," + (ok ? "true" : "false") + "," +
         DumpJson(value) + ")";
}

std::string EmitScript(std::string_view event, const nlohmann::json& payload) {
  return "window.__vantel&&window.__vantel.emit(" + DumpJson(nlohmann::json(std::string(event))) + "," +
         DumpJson(payload) + ")";
}

}  // namespace app::shell
