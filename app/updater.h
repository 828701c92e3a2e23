// Updates: the check against the manifest, the installer download with its
// progress events, and the signed installer's elevated launch.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context.h"

namespace app {

// "1.2.3" as numbers, by the manifest's rules: pieces split at ".", cut at
// their first "-", read as unsigned 32-bit decimals (a leading "+" allowed),
// anything unreadable 0.
std::vector<uint32_t> ParseVersion(std::string_view v);
// True when a is newer than b.
bool IsNewer(std::string_view a, std::string_view b);

struct ManifestEntry {
  std::string version_name;
  std::string download_url;
};
// The manifest's windows.amd64 entry.
base::Result<ManifestEntry> ReadManifest(std::string_view text);

// The command "check_for_update".
base::Result<nlohmann::ordered_json> check_for_update(const Config& config,
                                                      std::chrono::milliseconds limit = std::chrono::seconds(5),
                                                      std::stop_token stop = {});

// Decides when a progress event is due: after every 65,536 bytes.
class ProgressCounter {
 public:
  // Adds a written piece; true when an event is due now.
  bool Add(uint64_t n) {
    written_ += n;
    if (written_ - reported_ > 65535) {
      reported_ = written_;
      return true;
    }
    return false;
  }
  uint64_t written() const { return written_; }

 private:
  uint64_t written_ = 0;
  uint64_t reported_ = 0;
};

// The installer's path for this app's version.
base::Result<std::string> InstallerPath(App& app);

struct DownloadLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds total{std::chrono::seconds(300)};
  std::stop_token stop;  // set: the download ends at once with an error
};

// The command "download_update": the saved file's path.
base::Result<std::string> download_update(App& app, const std::string& url, DownloadLimits limits = {});

// The command "install_update". exit_delay is the pause before the orderly
// exit after a successful launch.
base::Status install_update(App& app, const std::string& path,
                            std::chrono::milliseconds exit_delay = std::chrono::milliseconds(200));

}  // namespace app
