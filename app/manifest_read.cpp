// Reading the update manifest and comparing versions.
#include <algorithm>

#include "app/json_read.h"
#include "app/updater.h"

namespace app {

using nlohmann::json;

// Gives one number per dot-separated piece, each cut at its first '-': "1.2.3-rc1" gives {1, 2,
// 3}. Empty text gives {0}, for a piece that is empty, not decimal or above UINT32_MAX counts as
// 0.
std::vector<uint32_t> ParseVersion(std::string_view v) {
  std::vector<uint32_t> out;
  size_t start = 0;
  for (;;) {
    const size_t dot = v.find('.', start);
    std::string_view piece = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    piece = piece.substr(0, piece.find('-'));
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    uint64_t n = 0;
    bool ok = !piece.empty();
    for (char c : piece) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<uint64_t>(c - '0');
      // Checked after each digit, so n is at most 4294967295 before the next step and the 64-bit
      // product cannot wrap.
      if (n > UINT32_MAX) {
        ok = false;
        break;
      }
    }
    // A bad piece keeps its place, so that later ones stay aligned: "1.x.3" gives {1, 0, 3}.
    out.push_back(ok ? static_cast<uint32_t>(n) : 0);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool IsNewer(std::string_view a, std::string_view b) {
  const auto x = ParseVersion(a);
  const auto y = ParseVersion(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    // The shorter version is filled with zeros: "1.2" is not older than "1.2.0", and "1.10" beats
    // "1.9" because 10 > 9.
    const uint32_t p = i < x.size() ? x[i] : 0;
    const uint32_t q = i < y.size() ? y[i] : 0;
    if (p != q) return p > q;
  }
  return false;
}

base::Result<ManifestEntry> ReadManifest(std::string_view text) {
  auto doc = ReadJson(text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail("manifest: expected an object, found " + DescribeJson(*doc));
  const json* entry = nullptr;
  // A missing or null level leaves entry null and ends in the missing-section error; another kind
  // fails here with its path.
  if (auto w = doc->find("windows"); w != doc->end() && !w->is_null()) {
    if (!w->is_object()) return base::Fail("manifest.windows: expected an object, found " + DescribeJson(*w));
    if (auto a = w->find("amd64"); a != w->end() && !a->is_null()) {
      if (!a->is_object()) return base::Fail("manifest.windows.amd64: expected an object, found " + DescribeJson(*a));
      entry = &*a;
    }
  }
  // Entries of other sections are not read, but a bad kind where the
  // manifest's records are is still an error (above).
  if (!entry) return base::Fail("windows.amd64 section missing in updates.json");
  ManifestEntry e;
  auto name = RequireString(*entry, "versionName", "manifest.windows.amd64");
  if (!name) return base::Fail(name.error());
  auto url = RequireString(*entry, "downloadUrl", "manifest.windows.amd64");
  if (!url) return base::Fail(url.error());
  e.version_name = std::move(*name);
  e.download_url = std::move(*url);
  return e;
}

}  // namespace app
