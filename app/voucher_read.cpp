// Reading vouchers and resolver answers: no network here, so the fuzzers
// can take these alone.
#include <zstd.h>

#include "app/json_read.h"
#include "base/base64.h"
#include "app/resolvers.h"

namespace app {

using nlohmann::json;

base::Result<std::string> DecodeBase64Url(std::string_view s) {
  auto bytes = base::DecodeRawURLBase64(s);
  if (!bytes) return base::Fail(base::Error::Wrap("invalid base64", bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

namespace {

base::Result<std::optional<std::string>> OptionalString(const json& obj, const char* key, const std::string& path) {
  bool present = false;
  auto s = OptionalStringOr(obj, key, path, &present);
  if (!s) return base::Fail(s.error());
  if (!present) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*s));
}

}  // namespace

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
    if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
      e.weight = it->get<int64_t>();
    } else {
      return base::Fail(path + ".weight: expected a signed 64-bit integer, found " + DescribeJson(*it));
    }
  }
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

nlohmann::ordered_json WriteServerEntry(const ServerEntry& e) {
  // ordered_json keeps the record's own field order.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  if (e.id) o["id"] = *e.id;
  o["endpoint"] = e.endpoint;
  o["public_key"] = e.public_key;
  if (e.geo) o["geo"] = *e.geo;
  if (e.weight) o["weight"] = *e.weight;
  if (e.capabilities) o["capabilities"] = *e.capabilities;
  return o;
}

namespace {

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

base::Result<std::vector<ServerEntry>> ReadSnapshot(std::string_view text) {
  auto doc = ReadJson(text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail("resolver answer: expected an object, found " + DescribeJson(*doc));
  return ReadEntries(*doc, "servers", "answer");
}

base::Result<VoucherClaims> ReadVoucher(std::string_view token) {
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos) return base::Fail("invalid jwt");
  std::string_view payload = token.substr(dot + 1);
  payload = payload.substr(0, payload.find('.'));
  auto bytes = DecodeBase64Url(payload);
  if (!bytes) return base::Fail(bytes.error());
  return ReadVoucherClaims(*bytes);
}

base::Result<std::string> DecompressZstd(std::string_view data, size_t max_out) {
  struct Free {
    void operator()(ZSTD_DStream* d) const { ZSTD_freeDStream(d); }
  };
  std::unique_ptr<ZSTD_DStream, Free> ds(ZSTD_createDStream());
  if (!ds) return base::Fail("zstd: cannot create a decompressor");
  std::string out;
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  size_t last = 0;
  // One decompression step: appends what it produced, within the bound, and
  // says how much that was.
  auto step = [&]() -> base::Result<size_t> {
    ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(ds.get(), &ob, &in);
    if (ZSTD_isError(last)) return base::Fail(std::string("zstd: ") + ZSTD_getErrorName(last));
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
    if (*r == 0 && last != 0) return base::Fail("zstd: the data ends inside a frame");
  }
  return out;
}

bool IsZstdAnswer(std::string_view url, std::string_view content_type) {
  std::string_view path = url.substr(0, url.find('?'));
  return path.ends_with(".zst") || content_type.find("zstd") != std::string_view::npos;
}

}  // namespace app
