// The server list behind a voucher: the servers written in its payload,
// merged with those that its resolvers serve.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace app {

struct ServerEntry {
  std::optional<std::string> id;
  std::string endpoint;
  std::string public_key;
  std::optional<std::string> geo;
  std::optional<int64_t> weight;
  std::optional<std::vector<std::string>> capabilities;

  // The merge key: the id when there is one (even empty), else the endpoint.
  const std::string& key() const { return id ? *id : endpoint; }
};

struct VoucherClaims {
  std::vector<ServerEntry> servers;
  std::vector<std::string> resolvers;
};

// Strict URL-safe Base64 without padding.
base::Result<std::string> DecodeBase64Url(std::string_view s);

// The record readers; a failure says what and where.
base::Result<ServerEntry> ReadServerEntry(const nlohmann::json& v, const std::string& path);
base::Result<VoucherClaims> ReadVoucherClaims(std::string_view json_text);
base::Result<std::vector<ServerEntry>> ReadSnapshot(std::string_view json_text);
// The payload of a token: the second of its dot-separated parts.
base::Result<VoucherClaims> ReadVoucher(std::string_view token);

nlohmann::ordered_json WriteServerEntry(const ServerEntry& e);

// The largest zstd window a resolver's answer may ask for (8 MiB).
inline constexpr int kZstdMaxWindowLog = 23;

// Decompresses every zstd frame of data, refusing more than max_out bytes
// and frames whose window is above 2^kZstdMaxWindowLog.
base::Result<std::string> DecompressZstd(std::string_view data, size_t max_out);

// Whether a resolver's answer is zstd: by its address or its Content-Type.
bool IsZstdAnswer(std::string_view url, std::string_view content_type);

class HttpClient;
// Fetches and reads one resolver's answer.
base::Result<std::vector<ServerEntry>> fetch_resolver(HttpClient& client, const std::string& url);

struct ResolverLimits {
  std::chrono::milliseconds each{std::chrono::seconds(15)};  // one request, body included
  std::chrono::milliseconds all{std::chrono::seconds(45)};   // the whole walk
};

// The command "fetch_voucher_servers": the merged list as a JSON array.
// Once stop is set (the page no longer waits, the app ends) the walk ends
// at once and the call fails with "cancelled".
base::Result<nlohmann::ordered_json> fetch_voucher_servers(std::string_view jwt, ResolverLimits limits = {},
                                                           std::stop_token stop = {});
inline base::Result<nlohmann::ordered_json> fetch_voucher_servers(std::string_view jwt,
                                                                  std::chrono::milliseconds each) {
  return fetch_voucher_servers(jwt, ResolverLimits{.each = each});
}

}  // namespace app
