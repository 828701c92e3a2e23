#include "app/updater.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/http.h"
#include "app/json_read.h"

namespace app {

using nlohmann::json;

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
      if (n > UINT32_MAX) {
        ok = false;
        break;
      }
    }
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

base::Result<nlohmann::ordered_json> check_for_update(const Config& config, std::chrono::milliseconds limit) {
  HttpOptions opts;
  opts.total = limit;
  opts.headers = {"cache-control: no-cache"};
  auto resp = HttpGet(config.manifest_url, opts);
  if (!resp) return base::Fail(resp.error());
  auto entry = ReadManifest(resp->body);
  if (!entry) return base::Fail(entry.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["current"] = config.version;
  out["latest"] = entry->version_name;
  out["downloadUrl"] = entry->download_url;
  out["updateAvailable"] = IsNewer(entry->version_name, config.version);
  return out;
}

base::Result<std::string> InstallerPath(App& app) {
  auto base = app.platform.local_data_dir();
  if (!base) return base::Fail(base.error());
  return *base + "/VANTEL VPN/updates/vantelvpn-setup-" + app.config.version + ".exe";
}

namespace {

std::string SysError(std::string_view what, const std::string& path, int err) {
  return fmt::format("{} {}: {}", what, path, std::strerror(err));
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

base::Result<std::string> download_update(App& app, const std::string& url, DownloadLimits limits) {
  auto path = InstallerPath(app);
  if (!path) return base::Fail(path.error());
  const std::filesystem::path p(*path);
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  if (ec) return base::Fail(fmt::format("mkdir {}: {}", p.parent_path().string(), ec.message()));
  std::filesystem::remove(p, ec);  // a file that stays makes the creation below fail

  HttpOptions opts;
  opts.connect = limits.connect;
  opts.total = limits.total;
  std::unique_ptr<std::FILE, FileCloser> file;
  uint64_t total = 0;
  ProgressCounter progress;
  auto progress_event = [&] {
    (void)app.shell.Emit("update_progress", json{{"downloaded", progress.written()}, {"total", total}});
  };

  auto st = HttpGetStream(
      url, opts,
      [&](const HttpHead& head) -> base::Status {
        if (!IsSuccess(head.status)) return base::Fail(StatusText(head.status));
        total = head.content_length > 0 ? static_cast<uint64_t>(head.content_length) : 0;
        file.reset(std::fopen(path->c_str(), "wb"));
        if (!file) return base::Fail(SysError("create", *path, errno));
        return {};
      },
      [&](std::span<const uint8_t> piece) -> base::Status {
        if (std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) {
          return base::Fail(SysError("write", *path, errno));
        }
        if (progress.Add(piece.size())) progress_event();
        return {};
      });
  if (!st) return base::Fail(st.error());
  if (std::fflush(file.get()) != 0) return base::Fail(SysError("flush", *path, errno));
  progress_event();
  if (std::fclose(file.release()) != 0) return base::Fail(SysError("close", *path, errno));
  return *path;
}

base::Status install_update(App& app, const std::string& path, std::chrono::milliseconds exit_delay) {
  // The path is handed to other programs: only a plain absolute file name.
  if (path.find('\0') != std::string::npos || !std::filesystem::path(path).is_absolute()) {
    return base::Fail("the installer's signature could not be verified: not an absolute file path");
  }
  if (auto st = app.platform.installer->VerifySignature(path, app.config.signature); !st) {
    return base::Fail(base::Error::WithCause(
        "the installer's signature could not be verified: " + st.error().message(), st.error()));
  }
  const long code = app.platform.installer->Launch(path);
  if (code <= 32) return base::Fail(fmt::format("ShellExecuteW failed (code {})", code));
  app.runtime.Spawn([&app, exit_delay](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, st, exit_delay, [] { return false; }) && !st.stop_requested()) app.shell.Exit(0);
  });
  return {};
}

}  // namespace app
