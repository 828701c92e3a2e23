#include "ipc/control.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ipc {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there
// does not start one.
size_t utf8Len(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  const size_t left = s.size() - i;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && (b(i + 1) & 0xC0) == 0x80 ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    const uint8_t lo = c == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = c == 0xED ? 0x9F : 0xBF;
    if (b(i + 1) < lo || b(i + 1) > hi || (b(i + 2) & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    const uint8_t lo = c == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = c == 0xF4 ? 0x8F : 0xBF;
    if (b(i + 1) < lo || b(i + 1) > hi || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      const size_t n = utf8Len(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else if (n == 3 && c == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
                 (static_cast<uint8_t>(s[i + 2]) == 0xA8 || static_cast<uint8_t>(s[i + 2]) == 0xA9)) {
        // U+2028 and U+2029 end lines in some readers' eyes.
        out += static_cast<uint8_t>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

// Writes "key":value for each field in order; empty ones are left out
// unless marked as always written.
struct OutField {
  std::string_view key;
  const std::string* value;
  bool always;
};

template <size_t N>
std::string encodeObject(const std::array<OutField, N>& fields) {
  std::string out = "{";
  for (const auto& f : fields) {
    if (f.value->empty() && !f.always) continue;
    if (out.size() > 1) out.push_back(',');
    appendQuoted(out, f.key);
    out.push_back(':');
    appendQuoted(out, *f.value);
  }
  out.push_back('}');
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct InField {
  std::string_view key;
  std::string* value;
};

// Reads one object whose known fields are all texts, through the parser's
// event interface so that repeated keys are seen in the order written
// (the last one wins) and nothing but the top level is kept.
template <size_t N>
class RecordReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  RecordReader(std::string_view record, const std::array<InField, N>& fields) : record_(record), fields_(fields) {}

  // A kind error is kept, not raised at once: a line that is also broken
  // further on reports the syntax error, as a validating reader would.
  std::optional<std::string> kindError;
  std::optional<std::string> syntaxError;

  bool null() override { return scalar(nullptr, "null"); }
  bool boolean(bool) override { return scalar(nullptr, "bool"); }
  bool number_integer(number_integer_t) override { return scalar(nullptr, "number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr, "number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr, "number"); }
  bool string(string_t& s) override { return scalar(&s, "string"); }
  bool binary(binary_t&) override { return scalar(nullptr, "binary"); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      sawObject_ = true;
    } else if (depth_ == 1) {
      wrongKind("object");
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    target_ = nullptr;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ <= 1) wrongKind("array");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    target_ = nullptr;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    target_ = nullptr;
    for (const auto& f : fields_) {
      if (equalFoldASCII(k, f.key)) {
        target_ = &f;
        break;
      }
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) override {
    if (std::string_view(ex.what()).find("unexpected end of input") != std::string_view::npos) {
      syntaxError = "unexpected end of JSON input";
    } else {
      // The token comes back with control characters spelled out, so the
      // text stays on one log line.
      syntaxError = fmt::format("invalid JSON at byte {} (last read: '{}')", position, token);
    }
    return false;
  }

 private:
  // A value at the top (depth 0) or as a field's value (depth 1).
  bool scalar(string_t* s, std::string_view kind) {
    if (depth_ == 0) {
      // Only null is accepted at the top besides an object: it reads as an
      // empty record.
      if (kind != "null") wrongKind(kind);
      return true;
    }
    if (depth_ == 1 && target_ != nullptr) {
      if (s != nullptr) {
        *target_->value = std::move(*s);
      } else if (kind == "null") {
        target_->value->clear();
      } else {
        wrongKind(kind);
      }
      target_ = nullptr;
    }
    return true;
  }
  void wrongKind(std::string_view kind) {
    if (kindError) return;
    if (depth_ == 0) {
      kindError = fmt::format("cannot read a JSON {} as {}", kind, record_);
    } else if (target_ != nullptr) {
      kindError = fmt::format("cannot read a JSON {} into the text field \"{}\" of {}", kind, target_->key,
                              record_);
    }
  }

  std::string_view record_;
  const std::array<InField, N>& fields_;
  const InField* target_ = nullptr;  // the field the next value at depth 1 fills
  int depth_ = 0;
  bool sawObject_ = false;
};

template <size_t N>
base::Status decodeObject(std::string_view line, std::string_view record, const std::array<InField, N>& fields) {
  // The parser takes a NUL byte for the end of the input and would pass
  // over what follows; JSON allows it nowhere outside escapes.
  if (const size_t nul = line.find('\0'); nul != std::string_view::npos) {
    return base::Fail(fmt::format("invalid JSON at byte {} (a NUL character)", nul + 1));
  }
  RecordReader<N> reader(record, fields);
  nlohmann::json::sax_parse(line.begin(), line.end(), &reader, nlohmann::json::input_format_t::json, true);
  if (reader.syntaxError) return base::Fail(*reader.syntaxError);
  if (reader.kindError) return base::Fail(*reader.kindError);
  return {};
}

}  // namespace

std::string EncodeCommand(const Command& c) {
  return encodeObject(std::array<OutField, 6>{{
      {"type", &c.Type, true},
      {"voucherJwt", &c.VoucherJWT, false},
      {"serverEndpoint", &c.ServerEndpoint, false},
      {"serverPubKey", &c.ServerPubKey, false},
      {"jwt", &c.JWT, false},
      {"id", &c.ID, false},
  }});
}

std::string EncodeEvent(const ipc::Event& e) {
  return encodeObject(std::array<OutField, 6>{{
      {"event", &e.Event, true},
      {"state", &e.State, false},
      {"server", &e.Server, false},
      {"voucher", &e.Voucher, false},
      {"sessionId", &e.SessionID, false},
      {"message", &e.Message, false},
  }});
}

base::Result<Command> DecodeCommand(std::string_view line) {
  Command c;
  const std::array<InField, 6> fields{{
      {"type", &c.Type},
      {"voucherJwt", &c.VoucherJWT},
      {"serverEndpoint", &c.ServerEndpoint},
      {"serverPubKey", &c.ServerPubKey},
      {"jwt", &c.JWT},
      {"id", &c.ID},
  }};
  if (auto st = decodeObject(line, "a command record", fields); !st) return base::Fail(st.error());
  return c;
}

base::Result<ipc::Event> DecodeEvent(std::string_view line) {
  ipc::Event e;
  const std::array<InField, 6> fields{{
      {"event", &e.Event},
      {"state", &e.State},
      {"server", &e.Server},
      {"voucher", &e.Voucher},
      {"sessionId", &e.SessionID},
      {"message", &e.Message},
  }};
  if (auto st = decodeObject(line, "an event record", fields); !st) return base::Fail(st.error());
  return e;
}

}  // namespace ipc
