/*
 * Builds a voucher's server list: its inline servers first, then those its resolvers serve, asked
 * one after another in the voucher's order and merged by ServerEntry::key(). An unreadable
 * voucher, a client that cannot be made or a stop fails the call; a failing resolver is logged and
 * skipped. One bad entry makes fetch_resolver fail, and that answer adds nothing.
 */
#include "app/resolvers.h"

#include <set>

#include "app/http.h"
#include "app/json_read.h"
#include "app/log.h"

namespace app {

using nlohmann::json;

base::Result<std::vector<ServerEntry>> fetch_resolver(HttpClient& client, const std::string& url) {
  auto resp = client.Get(url);
  if (!resp) return base::Fail(resp.error());
  if (IsZstdAnswer(url, resp->head.content_type)) {
    auto plain = DecompressZstd(resp->body, kMaxBody);
    if (!plain) return base::Fail(plain.error());
    return ReadSnapshot(*plain);
  }
  return ReadSnapshot(resp->body);
}

base::Result<nlohmann::ordered_json> fetch_voucher_servers(std::string_view jwt, ResolverLimits limits,
                                                           std::stop_token stop) {
  auto claims = ReadVoucher(jwt);
  if (!claims) return base::Fail(claims.error());
  std::vector<ServerEntry> result = std::move(claims->servers);
  std::set<std::string> seen;
  for (const ServerEntry& e : result) seen.insert(e.key());
  if (!claims->resolvers.empty()) {
    HttpOptions opts;
    opts.total = limits.each;
    // However many resolvers a voucher names, the page waits for one bound.
    opts.deadline = std::chrono::steady_clock::now() + limits.all;
    opts.stop = stop;
    auto client = HttpClient::Create(std::move(opts));
    if (!client) return base::Fail(client.error());
    for (const std::string& url : claims->resolvers) {
      auto entries = fetch_resolver(*client, url);
      // Tested before the result, or a stopped fetch would be logged as a failed resolver and the
      // walk would go on.
      if (stop.stop_requested()) return base::Fail("cancelled");
      if (!entries) {
        Logf("resolver {} fetch error: {}", url, entries.error().message());
        continue;
      }
      for (ServerEntry& e : *entries) {
        // The first server with a key wins; inline servers are not filtered among themselves.
        if (!seen.insert(e.key()).second) continue;
        result.push_back(std::move(e));
      }
    }
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const ServerEntry& e : result) out.push_back(WriteServerEntry(e));
  return out;
}

}  // namespace app
