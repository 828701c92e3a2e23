/*
 * Parses JSON by feeding the library's SAX events to a handler that builds the tree itself, which
 * is where the duplicate-key choice and the depth limit are enforced. ReadJson turns a refusal, a
 * syntax error or an exception into a failed result. The helpers after it write compact text and
 * fetch string fields, putting the path, the key and the value found into their error texts.
 */
#include "app/json_read.h"

#include <vector>

namespace app {
namespace {

// Builds the value like the library's own reader, but refuses a repeated key
// and too deep a nesting.
class StrictSax {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  StrictSax(json& root, DuplicateKeys dups) : root_(root), dups_(dups) {}

  // In every event handler, returning false stops the parse at once.
  bool null() { return Put(json(nullptr)); }
  bool boolean(bool b) { return Put(json(b)); }
  bool number_integer(number_integer_t v) { return Put(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return Put(json(v)); }
  bool number_float(number_float_t v, const string_t&) { return Put(json(v)); }
  bool string(string_t& s) { return Put(json(std::move(s))); }
  bool binary(binary_t&) { return Fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return Open(json::object()); }
  bool key(string_t& k) {
    json& obj = *stack_.back();
    // Only the innermost open object is searched, so the same key may recur at other levels. For
    // {"a":1,"a":2}, kRefuse fails at the second key; otherwise Place overwrites the slot and 2
    // remains.
    if (dups_ == DuplicateKeys::kRefuse && obj.contains(k)) return Fail("duplicate key " + json(k).dump(-1, ' ', false, json::error_handler_t::replace));
    key_ = std::move(k);
    return true;
  }
  bool end_object() { stack_.pop_back(); return true; }
  bool start_array(std::size_t) { return Open(json::array()); }
  bool end_array() { stack_.pop_back(); return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      const size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return Fail(std::string(what));
  }

  const std::string& error() const { return error_; }

 private:
  bool Fail(std::string text) {
    // The first message is kept, so a later one cannot hide the cause.
    if (error_.empty()) error_ = std::move(text);
    return false;
  }
  // Stores v where the parse currently stands and returns its address inside the tree. Appending
  // may move an array's earlier elements, but those are already closed, so no pointer on the stack
  // goes stale.
  json* Place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool Put(json&& v) {
    Place(std::move(v));
    return true;
  }
  bool Open(json&& v) {
    // Tested before pushing, and scalars do not count: with a limit of 2, [[1]] would pass and
    // [[[1]]] would fail at the third bracket.
    if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth)) {
      return Fail("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    stack_.push_back(Place(std::move(v)));
    return true;
  }

  json& root_;
  const DuplicateKeys dups_;
  // The open containers, outermost first; the pointers refer into root_ and own nothing.
  std::vector<json*> stack_;
  // One key is enough: a nested object is placed under its key before its own keys overwrite this.
  std::string key_;
  std::string error_;
};

}  // namespace

base::Result<json> ReadJson(std::string_view text, DuplicateKeys dups) {
  json root;
  StrictSax sax(root, dups);
  bool ok = false;
  try {
    // Strict mode also refuses text left over after the value, as in "{} x".
    ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  if (!ok) return base::Fail(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  return root;
}

// Indent -1 gives a single line, and non-ASCII text stays as UTF-8. Invalid bytes become the
// replacement character, where the default handler would throw.
std::string DumpJson(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string DumpJson(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string DescribeJson(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean true" : "boolean false";
    case json::value_t::string: return "string " + DumpJson(v);
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number " + DumpJson(v);
    // Containers are only named, which keeps their contents out of error messages.
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    default: return "a value of another kind";
  }
}

base::Result<std::string> OptionalStringOr(const json& obj, const char* key, const std::string& path,
                                           bool* present) {
  *present = false;
  auto it = obj.find(key);
  // Absent and null both give an empty string with *present false; a stored "" gives the same
  // string with *present true.
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return base::Fail(path + "." + key + ": expected a string, found " + DescribeJson(*it));
  }
  *present = true;
  return it->get<std::string>();
}

base::Result<std::string> RequireString(const json& obj, const char* key, const std::string& path) {
  auto it = obj.find(key);
  if (it == obj.end()) return base::Fail(path + ": missing field \"" + std::string(key) + "\"");
  // Unlike in OptionalStringOr, null is an error here: path "cfg" and key "name" give "cfg.name:
  // expected a string, found null".
  if (!it->is_string()) {
    return base::Fail(path + "." + key + ": expected a string, found " + DescribeJson(*it));
  }
  return it->get<std::string>();
}

}  // namespace app
