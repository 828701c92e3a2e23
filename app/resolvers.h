// The server list behind a voucher: the servers written in its payload,
// merged with those that its resolvers serve.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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

// Decompresses every zstd frame of data, refusing more than max_out bytes.
base::Result<std::string> DecompressZstd(std::string_view data, size_t max_out);

// Whether a resolver's answer is zstd: by its address or its Content-Type.
bool IsZstdAnswer(std::string_view url, std::string_view content_type);

class HttpClient;
// Fetches and reads one resolver's answer.
base::Result<std::vector<ServerEntry>> fetch_resolver(HttpClient& client, const std::string& url);

// The command "fetch_voucher_servers": the merged list as a JSON array.
base::Result<nlohmann::ordered_json> fetch_voucher_servers(std::string_view jwt,
                                                   std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace app
