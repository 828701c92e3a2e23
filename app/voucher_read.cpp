// Reading vouchers and resolver answers: no network here, so the fuzzers
// can take these alone.
#include <zstd.h>

#include <unordered_set>

#include "app/json_read.h"
#include "base/base64.h"
#include "app/resolvers.h"

namespace app {

using nlohmann::json;

// The result is a string of raw bytes and may hold anything, NULs included. Whether it is valid
// text is left to the JSON reader that gets it.
base::Result<std::string> DecodeBase64Url(std::string_view s) {
  auto bytes = base::DecodeRawURLBase64(s);
  if (!bytes) return base::Fail(base::Error::Wrap("invalid base64", bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

namespace {

// Keeps an absent field apart from an empty one: without the key the result is an unset optional,
// while "geo":"" gives a set one holding an empty text.
base::Result<std::optional<std::string>> OptionalString(const json& obj, const char* key, const std::string& path) {
  bool present = false;
  auto s = OptionalStringOr(obj, key, path, &present);
  if (!s) return base::Fail(s.error());
  if (!present) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*s));
}

}  // namespace

// The fields are checked in a fixed order and the first failure is the one reported, with path in
// front, as in "payload.servers[2].weight: ...". SnapshotSax::FinishEntry repeats this order and
// these texts, so a change to either belongs in both.
base::Result<ServerEntry> ReadServerEntry(const json& v, const std::string& path) {
  if (!v.is_object()) return base::Fail(path + ": expected an object, found " + DescribeJson(v));
  ServerEntry e;
  auto id = OptionalString(v, "id", path);
  if (!id) return base::Fail(id.error());
  e.id = std::move(*id);
  auto endpoint = RequireString(v, "endpoint", path);
  if (!endpoint) return base::Fail(endpoint.error());
  e.endpoint = std::move(*endpoint);
  auto key = RequireString(v, "public_key", path);
  if (!key) return base::Fail(key.error());
  e.public_key = std::move(*key);
  auto geo = OptionalString(v, "geo", path);
  if (!geo) return base::Fail(geo.error());
  e.geo = std::move(*geo);
  if (auto it = v.find("weight"); it != v.end() && !it->is_null()) {
    // The library stores non-negative integers as unsigned, and is_number_integer is true for
    // those too. 9223372036854775807 is taken; one more would turn negative in the conversion to
    // int64_t and is refused. 1.0 is a float and refused as well.
    if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
      e.weight = it->get<int64_t>();
    } else {
      return base::Fail(path + ".weight: expected a signed 64-bit integer, found " + DescribeJson(*it));
    }
  }
  // Null is read like an absent field and leaves the capabilities unset, while an empty array sets
  // them to an empty list.
  if (auto it = v.find("capabilities"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(path + ".capabilities: expected an array, found " + DescribeJson(*it));
    std::vector<std::string> caps;
    for (size_t i = 0; i < it->size(); ++i) {
      const json& c = (*it)[i];
      if (!c.is_string()) {
        return base::Fail(fmt::format("{}.capabilities[{}]: expected a string, found {}", path, i, DescribeJson(c)));
      }
      caps.push_back(c.get<std::string>());
    }
    e.capabilities = std::move(caps);
  }
  return e;
}

// Unset fields are left out instead of being written as null, so a weight or capabilities list
// that was read as null is gone from the output.
nlohmann::ordered_json WriteServerEntry(const ServerEntry& e) {
  // ordered_json keeps the record's own field order.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  if (e.id) o["id"] = *e.id;
  o["endpoint"] = e.endpoint;
  o["public_key"] = e.public_key;
  if (e.geo) o["geo"] = *e.geo;
  // Asks whether the weight is set, not what it is: a weight of 0 is written.
  if (e.weight) o["weight"] = *e.weight;
  if (e.capabilities) o["capabilities"] = *e.capabilities;
  return o;
}

namespace {

// A missing key gives an empty list, but a null under it is an error, as it is no array. One bad
// entry fails the whole list, so a caller never gets part of it.
base::Result<std::vector<ServerEntry>> ReadEntries(const json& doc, const char* key, const char* where) {
  std::vector<ServerEntry> out;
  auto it = doc.find(key);
  if (it == doc.end()) return out;
  if (!it->is_array()) return base::Fail(std::string(where) + "." + key + ": expected an array, found " + DescribeJson(*it));
  out.reserve(it->size());
  for (size_t i = 0; i < it->size(); ++i) {
    auto e = ReadServerEntry((*it)[i], fmt::format("{}.{}[{}]", where, key, i));
    if (!e) return base::Fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace

// Both lists may be missing and are then empty, and other claims are ignored. The servers are read
// first, so their error is the one reported when both lists are wrong.
base::Result<VoucherClaims> ReadVoucherClaims(std::string_view text) {
  auto doc = ReadJson(text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail("voucher payload: expected an object, found " + DescribeJson(*doc));
  VoucherClaims c;
  auto servers = ReadEntries(*doc, "servers", "payload");
  if (!servers) return base::Fail(servers.error());
  c.servers = std::move(*servers);
  if (auto it = doc->find("resolvers"); it != doc->end()) {
    if (!it->is_array()) return base::Fail("payload.resolvers: expected an array, found " + DescribeJson(*it));
    for (size_t i = 0; i < it->size(); ++i) {
      const json& r = (*it)[i];
      if (!r.is_string()) {
        return base::Fail(fmt::format("payload.resolvers[{}]: expected a string, found {}", i, DescribeJson(r)));
      }
      c.resolvers.push_back(r.get<std::string>());
    }
  }
  return c;
}

namespace {

// Reads a resolver's answer as it streams past and keeps only the entries'
// fields: whatever else the answer holds (any amount of it) costs no memory.
// The rules are those of the tree reader: one value, strict UTF-8, a key
// given twice refused at every level, the same nesting limit, and the same
// texts for a wrong field. A parse error anywhere beats a wrong field, as it
// would had the whole document been read first.
class SnapshotSax {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // Each scalar event is wrapped as a json value, so that Scalar can sort it by its place and
  // DescribeJson can name its kind in an error. Returning false from an event stops the parser.
  bool null() { return Scalar(json(nullptr)); }
  bool boolean(bool b) { return Scalar(json(b)); }
  bool number_integer(number_integer_t v) { return Scalar(json(v)); }
  // The parser reports non-negative integers here and negative ones through number_integer, so a
  // weight can come in by either.
  bool number_unsigned(number_unsigned_t v) { return Scalar(json(v)); }
  bool number_float(number_float_t v, const string_t&) { return Scalar(json(v)); }
  bool string(string_t& s) { return Scalar(json(std::move(s))); }
  // Required by the library's SAX interface; JSON text has no binary values.
  bool binary(binary_t&) { return Syntax("binary values are not JSON"); }

  bool start_object(std::size_t) {
    // The role depends on the parent, which is the top frame, so it must be worked out before Open
    // pushes the new one.
    const Role role = ChildRole(/*object=*/true);
    if (!Open(role, true)) return false;
    // Starts from a blank entry, or a field missing here would keep the value of the entry before.
    if (role == Role::kEntry) entry_ = Entry{};
    return true;
  }
  bool key(string_t& k) {
    Frame& f = frames_.back();
    // insert copies the key, so k is still whole for the error text and for the move below.
    // Skipped objects keep their keys too, since duplicates are refused at every level.
    if (!f.keys.insert(k).second) {
      return Syntax("duplicate key " + json(k).dump(-1, ' ', false, json::error_handler_t::replace));
    }
    f.key = std::move(k);
    return true;
  }
  bool end_object() {
    const Role role = frames_.back().role;
    // Popped before AfterValue, which has to advance the array around this object. FinishEntry
    // does not need the frame, as it works from entry_ and entry_index_.
    frames_.pop_back();
    if (role == Role::kEntry) FinishEntry();
    AfterValue();
    return true;
  }
  bool start_array(std::size_t) { return Open(ChildRole(/*object=*/false), false); }
  bool end_array() {
    frames_.pop_back();
    AfterValue();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // The library's texts begin with an identifier such as "[json.exception.parse_error.101] "; it
    // is cut off so that the message itself remains.
    if (!what.empty() && what.front() == '[') {
      const size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return Syntax(std::string(what));
  }

  // Syntax is looked at before shape, which makes a parse error win wherever it stood. To be
  // called once, after the parser has returned, as it moves the entries out.
  base::Result<std::vector<ServerEntry>> Result(bool parsed) {
    if (!parsed || !syntax_.empty()) return base::Fail(syntax_.empty() ? std::string("invalid JSON") : syntax_);
    if (!shape_.empty()) return base::Fail(shape_);
    return std::move(out_);
  }

 private:
  enum class Role {
    kRoot,          // the answer itself
    kServers,       // its "servers" array
    kEntry,         // one entry of "servers"
    kCapabilities,  // an entry's "capabilities" array
    kSkip,          // anything else: read and dropped
  };
  struct Frame {
    Role role;
    bool object;
    std::unordered_set<std::string> keys;  // an object's keys so far
    std::string key;                       // an object's current key
    size_t index = 0;                      // an array's current element
  };
  // What one entry's field held.
  struct Field {
    // kWrong is set for objects and arrays only. A scalar of the wrong kind is kept as kValue and
    // judged in FinishEntry.
    enum { kAbsent, kNull, kValue, kWrong } state = kAbsent;
    json value;        // kValue: the text or number
    std::string what;  // kWrong: what it was, as DescribeJson says
  };
  struct Entry {
    Field id, endpoint, public_key, geo, weight;
    Field caps;  // kValue: caps below holds the texts
    std::vector<std::string> caps_list;
    std::optional<size_t> bad_cap;  // the first element that is no text
    std::string bad_cap_what;
  };

  // Returns false so that an event can pass it straight on and end the parse. The first text
  // stays.
  bool Syntax(std::string text) {
    if (syntax_.empty()) syntax_ = std::move(text);
    return false;
  }
  // Only notes the failure and lets the parser run on, because a syntax error further along must
  // still be found and takes precedence.
  void Shape(std::string text) {
    if (shape_.empty()) shape_ = std::move(text);
  }
  std::string EntryPath() const { return fmt::format("answer.servers[{}]", entry_index_); }

  // The role of a value that starts now, from where it stands.
  Role ChildRole(bool object) {
    // No open frame means that this is the answer's outermost value. An array there is noted as
    // wrong and its contents are skipped, but still parsed.
    if (frames_.empty()) {
      if (!object) Shape("resolver answer: expected an object, found an array");
      return object ? Role::kRoot : Role::kSkip;
    }
    Frame& f = frames_.back();
    switch (f.role) {
      case Role::kRoot:
        if (f.key == "servers") {
          if (object) Shape("answer.servers: expected an array, found an object");
          return object ? Role::kSkip : Role::kServers;
        }
        return Role::kSkip;
      case Role::kServers:
        // Kept apart from the frame so that EntryPath can name the entry while values deeper
        // inside it are read.
        entry_index_ = f.index;
        if (!object) Shape(EntryPath() + ": expected an object, found an array");
        return object ? Role::kEntry : Role::kSkip;
      case Role::kEntry:
        if (Field* field = EntryField(f.key)) {
          if (f.key == "capabilities" && !object) {
            // The value itself stays null here, as the texts are gathered in caps_list.
            // FinishEntry relies on that to tell a real array from a scalar.
            field->state = Field::kValue;
            return Role::kCapabilities;
          }
          field->state = Field::kWrong;
          field->what = object ? "an object" : "an array";
        }
        return Role::kSkip;
      case Role::kCapabilities:
        if (!entry_.bad_cap) {
          entry_.bad_cap = f.index;
          entry_.bad_cap_what = object ? "an object" : "an array";
        }
        return Role::kSkip;
      case Role::kSkip:
        return Role::kSkip;
    }
    return Role::kSkip;
  }

  Field* EntryField(const std::string& key) {
    if (key == "id") return &entry_.id;
    if (key == "endpoint") return &entry_.endpoint;
    if (key == "public_key") return &entry_.public_key;
    if (key == "geo") return &entry_.geo;
    if (key == "weight") return &entry_.weight;
    if (key == "capabilities") return &entry_.caps;
    return nullptr;
  }

  bool Open(Role role, bool object) {
    // Checked before the push: kMaxJsonDepth containers may be open at once, and the next one is
    // refused. This also bounds the stack of frames.
    if (frames_.size() >= static_cast<size_t>(kMaxJsonDepth)) {
      return Syntax("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    frames_.push_back(Frame{role, object, {}, {}, 0});
    return true;
  }

  // A value inside an array moves the array to its next element.
  void AfterValue() {
    // Runs after scalars and after a closed container alike, so in ["a", {}, 5] the 5 is seen with
    // index 2. Objects go by key and are left alone.
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
  }

  bool Scalar(json v) {
    if (frames_.empty()) {
      Shape("resolver answer: expected an object, found " + DescribeJson(v));
    } else {
      Frame& f = frames_.back();
      // Null is refused here as well, as ReadEntries does for a voucher's servers.
      if (f.role == Role::kRoot && f.key == "servers") {
        Shape("answer.servers: expected an array, found " + DescribeJson(v));
      } else if (f.role == Role::kServers) {
        entry_index_ = f.index;
        Shape(EntryPath() + ": expected an object, found " + DescribeJson(v));
      } else if (f.role == Role::kEntry) {
        if (Field* field = EntryField(f.key)) {
          // Null is remembered as such: an optional field then counts as absent, while a required
          // one is an error that says "found null".
          if (v.is_null()) {
            field->state = Field::kNull;
          } else {
            field->state = Field::kValue;
            field->value = std::move(v);
          }
        }
      } else if (f.role == Role::kCapabilities) {
        if (v.is_string()) {
          // Once an element is wrong the entry will be refused, so no further texts are kept.
          if (!entry_.bad_cap) entry_.caps_list.push_back(v.get<std::string>());
        } else if (!entry_.bad_cap) {
          entry_.bad_cap = f.index;
          entry_.bad_cap_what = DescribeJson(v);
        }
      }
    }
    AfterValue();
    return true;
  }

  // The entry's fields in their order, as the tree reader checks them.
  void FinishEntry() {
    if (!shape_.empty()) return;  // an earlier failure stands; keep nothing more
    const std::string path = EntryPath();
    // Checks one text field: false means that a failure was noted, true that the field is fine. An
    // optional field that is absent or null gives true and leaves out unset.
    auto text = [&](Field& f, const char* key, bool required, std::optional<std::string>* out) -> bool {
      if (f.state == Field::kAbsent && required) {
        Shape(path + ": missing field \"" + std::string(key) + "\"");
        return false;
      }
      if (f.state == Field::kWrong || (f.state == Field::kNull && required) ||
          (f.state == Field::kValue && !f.value.is_string())) {
        const std::string what = f.state == Field::kWrong  ? f.what
                                 : f.state == Field::kNull ? "null"
                                                           : DescribeJson(f.value);
        Shape(path + "." + key + ": expected a string, found " + what);
        return false;
      }
      if (f.state == Field::kValue) *out = f.value.get<std::string>();
      return true;
    };
    ServerEntry e;
    std::optional<std::string> endpoint, key;
    // The chain stops at the first failure, which gives the order id, endpoint, public_key, geo of
    // ReadServerEntry.
    if (!text(entry_.id, "id", false, &e.id) || !text(entry_.endpoint, "endpoint", true, &endpoint) ||
        !text(entry_.public_key, "public_key", true, &key) || !text(entry_.geo, "geo", false, &e.geo)) {
      return;
    }
    // Both are set here: for a required field, text returns true only when it has stored a value.
    e.endpoint = std::move(*endpoint);
    e.public_key = std::move(*key);
    Field& w = entry_.weight;
    if (w.state == Field::kWrong ||
        (w.state == Field::kValue &&
         (!w.value.is_number_integer() || (w.value.is_number_unsigned() && w.value.get<uint64_t>() > INT64_MAX)))) {
      Shape(path + ".weight: expected a signed 64-bit integer, found " +
            (w.state == Field::kWrong ? w.what : DescribeJson(w.value)));
      return;
    }
    if (w.state == Field::kValue) e.weight = w.value.get<int64_t>();
    Field& c = entry_.caps;
    // A null value under kValue marks an array whose texts are in caps_list, since a literal null
    // is kept as kNull. Anything else found here is a scalar.
    if (c.state == Field::kWrong || (c.state == Field::kValue && !c.value.is_null() && !c.value.is_array())) {
      Shape(path + ".capabilities: expected an array, found " +
            (c.state == Field::kWrong ? c.what : DescribeJson(c.value)));
      return;
    }
    if (entry_.bad_cap) {
      Shape(fmt::format("{}.capabilities[{}]: expected a string, found {}", path, *entry_.bad_cap,
                        entry_.bad_cap_what));
      return;
    }
    if (c.state == Field::kValue) e.capabilities = std::move(entry_.caps_list);
    out_.push_back(std::move(e));
  }

  std::vector<Frame> frames_;
  Entry entry_;
  size_t entry_index_ = 0;
  std::vector<ServerEntry> out_;
  std::string syntax_;  // the first parse error
  std::string shape_;   // the first wrong kind or missing field
};

}  // namespace

// Strict parsing refuses anything but whitespace after the first value. The parser reports syntax
// errors through parse_error instead of throwing, so the handler below is for other exceptions,
// such as a failed allocation.
base::Result<std::vector<ServerEntry>> ReadSnapshot(std::string_view text) {
  SnapshotSax sax;
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  return sax.Result(ok);
}

// Takes what lies between the first dot and the second, so "h.p.s" gives "p". With no second dot,
// find returns npos and the rest of the token is taken.
base::Result<VoucherClaims> ReadVoucher(std::string_view token) {
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos) return base::Fail("invalid jwt");
  std::string_view payload = token.substr(dot + 1);
  payload = payload.substr(0, payload.find('.'));
  auto bytes = DecodeBase64Url(payload);
  if (!bytes) return base::Fail(bytes.error());
  return ReadVoucherClaims(*bytes);
}

// Input may hold several frames one after another; their output is joined. Empty input gives an
// empty result. max_out itself is still allowed: with a limit of 10, 8 bytes and then 2 pass, 8
// and then 3 fail.
base::Result<std::string> DecompressZstd(std::string_view data, size_t max_out) {
  struct Free {
    void operator()(ZSTD_DStream* d) const { ZSTD_freeDStream(d); }
  };
  std::unique_ptr<ZSTD_DStream, Free> ds(ZSTD_createDStream());
  if (!ds) return base::Fail("zstd: cannot create a decompressor");
  // The window is what the decompressor allocates up front, whatever the
  // frame's size: 8 MiB is plenty for any body we accept.
  if (ZSTD_isError(ZSTD_DCtx_setParameter(ds.get(), ZSTD_d_windowLogMax, kZstdMaxWindowLog))) {
    return base::Fail("zstd: cannot limit the window");
  }
  std::string out;
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  size_t last = 0;
  // One decompression step: appends what it produced, within the bound, and
  // says how much that was.
  auto step = [&]() -> base::Result<size_t> {
    ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
    // Advances in.pos past what it consumed. The result is 0 once a frame is fully decoded and
    // handed over, and otherwise a hint that more is to come, which is why last is kept for the
    // drain loop.
    last = ZSTD_decompressStream(ds.get(), &ob, &in);
    if (ZSTD_isError(last)) return base::Fail(std::string("zstd: ") + ZSTD_getErrorName(last));
    // Tested before the append, so out never grows past max_out; beyond it there is at most one
    // chunk in memory.
    if (out.size() + ob.pos > max_out) {
      return base::Fail(fmt::format("zstd: decompressed body larger than {} bytes", max_out));
    }
    out.append(chunk.data(), ob.pos);
    return ob.pos;
  };
  while (in.pos < in.size) {
    if (auto r = step(); !r) return base::Fail(r.error());
  }
  // Drain what the decompressor still holds for the last frame.
  while (last != 0) {
    auto r = step();
    if (!r) return base::Fail(r.error());
    // All input is used up by now, so a step that yields nothing and still wants more means a
    // cut-off frame. Without this test the loop would not end.
    if (*r == 0 && last != 0) return base::Fail("zstd: the data ends inside a frame");
  }
  return out;
}

// Either sign is enough. The query is cut off first, so "/list.zst?x=1" still counts by its
// ending; without a "?" the whole address is compared. Both tests are case-sensitive.
bool IsZstdAnswer(std::string_view url, std::string_view content_type) {
  std::string_view path = url.substr(0, url.find('?'));
  return path.ends_with(".zst") || content_type.find("zstd") != std::string_view::npos;
}

}  // namespace app
