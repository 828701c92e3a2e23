// The JSON reader for documents from outside (vouchers, resolver answers,
// the update manifest, pipe lines): one complete value and nothing but white
// space after it, strict UTF-8, a key given twice in one object refused, and
// a nesting limit so that no later walk over the value can run out of stack.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace app {

using nlohmann::json;

inline constexpr int kMaxJsonDepth = 128;

enum class DuplicateKeys {
  kRefuse,    // documents from outside: a key given twice is an error
  kLastWins,  // pipe lines, read like any JSON reader reads them
};

// Reads text as one JSON value. The error text says what and where.
base::Result<json> ReadJson(std::string_view text, DuplicateKeys dups = DuplicateKeys::kRefuse);

// A JSON value as text for a person: "string \"x\"", "number 2.5", "null".
std::string DescribeJson(const json& v);

// Compact text of a value; invalid UTF-8 inside texts is replaced rather
// than thrown over.
std::string DumpJson(const json& v);
std::string DumpJson(const nlohmann::ordered_json& v);

// Helpers for record readers. Each failure names the field's path.
// A field that is missing or null is "none".
base::Result<std::string> RequireString(const json& obj, const char* key, const std::string& path);
base::Result<std::string> OptionalStringOr(const json& obj, const char* key, const std::string& path,
                                           bool* present);

}  // namespace app
