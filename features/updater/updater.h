#pragma once
// Verified updates: a JSON manifest from one configured https endpoint, a package whose
// Ed25519 signature must match the configured public key before it is kept, and the
// hand-over of the verified .deb to the system's package installer.
//
// Every call blocks (network); run them off the main thread. A call given a stop token
// gives up soon after a stop is requested: a transfer within about a second, an
// installer already started is no longer waited for (it carries on by itself).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace pelko::updater {

// libcurl's and libsodium's process-wide set-up, held for as long as this lives. The
// calls below expect one to be alive; the updater facility owns it.
class UpdateLibraries {
 public:
  UpdateLibraries();
  ~UpdateLibraries();
  UpdateLibraries(const UpdateLibraries&) = delete;
  UpdateLibraries& operator=(const UpdateLibraries&) = delete;
};

struct UpdaterConfig {
  std::string endpoint;              // "https://…/latest.json"; empty: updates not configured
  std::string public_key;            // base64 of the 32-byte Ed25519 public key
  bool allow_loopback_http = false;  // tests only: http://127.0.0.1 is accepted
};

// The build's settings (PELKO_UPDATE_ENDPOINT, PELKO_UPDATE_PUBKEY).
UpdaterConfig build_updater_config();

struct UpdateInfo {
  std::string version;
  std::string notes;
  std::string url;        // the package for this platform
  std::string signature;  // base64 Ed25519 signature of the package bytes
};

inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

// Numeric dotted versions ("0.2.1", "v1.0"); true when `candidate` is newer.
bool version_is_newer(std::string_view candidate, std::string_view current);

// nullopt: no newer version.
std::expected<std::optional<UpdateInfo>, std::string> check_for_update(const UpdaterConfig& config,
                                                                       std::string_view current_version,
                                                                       std::stop_token stop = {});

using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// Downloads into `folder` and verifies; nothing unverified is left behind.
std::expected<std::filesystem::path, std::string> download_update(const UpdaterConfig& config, const UpdateInfo& info,
                                                                  const std::filesystem::path& folder,
                                                                  const DownloadProgress& progress,
                                                                  std::stop_token stop = {});

// Hands a verified package to the system's installer (pkexec apt-get install) and waits.
std::expected<void, std::string> install_update(const std::filesystem::path& package, std::stop_token stop = {});

}  // namespace pelko::updater
