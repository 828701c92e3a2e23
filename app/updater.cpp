#include "app/updater.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "app/http.h"
#include "app/json_read.h"
#include "app/log.h"
#include "base/gotext.h"
#include "platform/pe_image.h"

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
  // Joined with the system's own separator: the path is shown, logged and
  // handed to the shell and the trust provider as it is.
#ifdef _WIN32
  constexpr char kSep = '\\';
#else
  constexpr char kSep = '/';
#endif
  std::string dir = *base;
  while (dir.size() > 1 && (dir.back() == kSep || dir.back() == '/')) dir.pop_back();
  return fmt::format("{}{}VANTEL VPN{}updates{}vantelvpn-setup-{}.exe", dir, kSep, kSep, kSep, app.config.version);
}

namespace {

std::string SysError(std::string_view what, const std::string& path, int err) {
  return fmt::format("{} {}: {}", what, path, std::strerror(err));
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string RandomSuffix() {
  std::random_device rd;
  return fmt::format("{:08x}", rd());
}

}  // namespace

base::Result<std::string> download_update(App& app, const std::string& url, DownloadLimits limits) {
  // One at a time: two would fight over the one installer name.
  if (app.download_running.exchange(true)) return base::Fail("a download is already running");
  struct Release {
    std::atomic<bool>& running;
    ~Release() { running = false; }
  } release{app.download_running};

  auto path = InstallerPath(app);
  if (!path) return base::Fail(path.error());
  const std::filesystem::path p(*path);
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  if (ec) return base::Fail(fmt::format("mkdir {}: {}", p.parent_path().string(), ec.message()));
  std::filesystem::remove(p, ec);  // a file that stays makes the rename below fail

  // The body goes to a name of its own beside the installer's and takes the
  // installer's name only when whole: a broken download leaves no half
  // installer behind.
  const std::string part = *path + "." + RandomSuffix() + ".part";
  struct RemovePart {
    const std::string& part;
    bool keep = false;
    ~RemovePart() {
      std::error_code ignored;
      if (!keep) std::filesystem::remove(part, ignored);
    }
  } remove_part{part};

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
        file.reset(std::fopen(part.c_str(), "wb"));
        if (!file) return base::Fail(SysError("create", part, errno));
        return {};
      },
      [&](std::span<const uint8_t> piece) -> base::Status {
        if (std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) {
          return base::Fail(SysError("write", part, errno));
        }
        if (progress.Add(piece.size())) progress_event();
        return {};
      });
  if (!st) return base::Fail(st.error());
  if (std::fflush(file.get()) != 0) return base::Fail(SysError("flush", part, errno));
  progress_event();
  if (std::fclose(file.release()) != 0) return base::Fail(SysError("close", part, errno));
  std::filesystem::rename(part, p, ec);
  if (ec) return base::Fail(fmt::format("rename {}: {}", part, ec.message()));
  remove_part.keep = true;
  return *path;
}

base::Status install_update(App& app, const std::string& path, std::chrono::milliseconds exit_delay) {
  // The file is run with administrator rights: only the app's own download.
  auto own = InstallerPath(app);
  if (!own) return base::Fail(own.error());
  if (path != *own) return base::Fail(fmt::format("not the downloaded installer: {}", base::Quote(path)));

  // The download folder is the user's to write: check and launch one copy
  // that nobody can change in between.
  auto held = platform::HoldFile(path);
  if (!held) {
    return base::Fail(base::Error::WithCause(
        "the installer's signature could not be verified: " + held.error().message(), held.error()));
  }
  std::shared_ptr<platform::HeldFile> copy = std::move(*held);
  platform::SignaturePolicy policy = app.config.signature;
  policy.log = [](std::string_view note) { Log(note); };
  if (auto st = app.platform.installer->VerifySignature(copy->path(), policy); !st) {
    return base::Fail(base::Error::WithCause(
        "the installer's signature could not be verified: " + st.error().message(), st.error()));
  }
  // No way back to an older release, whose flaws may be known. The version
  // is the installer's own file version, which its signature covers.
  std::ifstream in(copy->path(), std::ios::binary);
  auto version = platform::PeFileVersion(in);
  if (!version) {
    return base::Fail(base::Error::WithCause(
        "the installer's version could not be read: " + version.error().message(), version.error()));
  }
  if (!IsNewer(*version, app.config.version)) {
    return base::Fail(fmt::format("the installer's version {} is not newer than {}", *version, app.config.version));
  }
  const long code = app.platform.installer->Launch(copy->path());
  if (code <= 32) return base::Fail(fmt::format("ShellExecuteW failed (code {})", code));
  // The copy stays held until the app ends.
  app.runtime.Spawn([&app, exit_delay, copy](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, st, exit_delay, [] { return false; }) && !st.stop_requested()) app.shell.Exit(0);
  });
  return {};
}

}  // namespace app
