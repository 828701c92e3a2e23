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

base::Result<nlohmann::ordered_json> check_for_update(const Config& config, std::chrono::milliseconds limit,
                                                      std::stop_token stop) {
  HttpOptions opts;
  opts.total = limit;
  opts.stop = stop;
  opts.headers = {"cache-control: no-cache"};
  auto client = HttpClient::Create(std::move(opts));
  if (!client) return base::Fail(client.error());
  auto resp = client->Get(config.manifest_url);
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
  opts.stop = limits.stop;
  std::unique_ptr<std::FILE, FileCloser> file;
  uint64_t total = 0;
  ProgressCounter progress;
  auto progress_event = [&] {
    (void)app.shell.Emit("update_progress", json{{"downloaded", progress.written()}, {"total", total}});
  };

  auto client = HttpClient::Create(std::move(opts));
  if (!client) return base::Fail(client.error());
  auto st = client->GetStream(
      url,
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
