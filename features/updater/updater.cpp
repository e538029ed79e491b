/*
 * Finds, downloads, checks and installs a newer package. check_for_update fetches the manifest
 * into memory and yields an UpdateInfo only for a newer version; download_update takes that
 * record, streams the package to a partial file and renames it once its signature matches;
 * install_update runs the installer on the resulting path. Both downloads go through fetch, which
 * drives libcurl with a Sink that carries the destination, the size limit, the progress callback
 * and the stop token. Failures come back as message strings, and no state is kept between the
 * calls.
 */
#include "features/updater/updater.h"

#include <curl/curl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/version.h"
#include "base/json.h"

#ifndef PELKO_UPDATE_ENDPOINT
// A definition supplied by the build takes precedence, since the guard then skips this one.
#define PELKO_UPDATE_ENDPOINT ""
#endif
#ifndef PELKO_UPDATE_PUBKEY
#define PELKO_UPDATE_PUBKEY ""
#endif

extern char** environ;

namespace pelko::updater {

namespace {

// 1 << 20 is 1 MiB; the manifest is held in memory while it is parsed.
constexpr std::size_t kMaxManifestBytes = 1 << 20;
// 2ull << 30 is 2 GiB. The ull suffix matters: the same shift on a plain int would overflow.
constexpr std::uint64_t kMaxPackageBytes = 2ull << 30;

// Applied by fetch to each starting address, and by check_for_update to the package address before
// it is handed out. The loopback form needs an explicit port, because the prefix ends in a colon.
std::expected<void, std::string> check_url(const UpdaterConfig& config, std::string_view url) {
  if (url.starts_with("https://")) return {};
  if (config.allow_loopback_http && url.starts_with("http://127.0.0.1:")) return {};
  return std::unexpected(fmt::format("refusing a non-https update address: {}", url));
}

// The state both curl callbacks share for one transfer. Either `text` or `file` is set by the
// callers here, and `limit` must be set, as its default of 0 refuses the first byte.
struct Sink {
  std::string* text = nullptr;
  std::FILE* file = nullptr;
  std::uint64_t received = 0;
  std::uint64_t limit = 0;
  const DownloadProgress* progress = nullptr;
  std::stop_token stop;
};

// libcurl treats a return value other than the number of bytes offered as a write error and ends
// the transfer.
size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // Counted before the check, so `received` stays above `limit` after an abort and fetch can tell
  // an oversized download from other failures.
  sink->received += n;
  if (sink->received > sink->limit) return 0;  // aborts the transfer
  if (sink->text) sink->text->append(data, n);
  if (sink->file && std::fwrite(data, 1, n, sink->file) != n) return 0;
  return n;
}

// Called about once a second even while nothing moves: a stop aborts the transfer.
int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->stop.stop_requested()) return 1;
  // Two tests: the manifest fetch passes no pointer, and a caller may pass an empty function.
  // `total` is 0 while the size is unknown.
  if (sink->progress && *sink->progress)
    (*sink->progress)(static_cast<std::uint64_t>(now), static_cast<std::uint64_t>(total));
  return 0;
}

// Blocks until the transfer ends. On failure the sink may already hold part of the data, so
// callers must discard it.
std::expected<void, std::string> fetch(const UpdaterConfig& config, const std::string& url, Sink& sink) {
  if (auto ok = check_url(config, url); !ok) return ok;
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(std::string("could not start a download"));
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The buffer has to outlive the handle; as a local array it can still be read after the cleanup.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, config.allow_loopback_http ? "https,http" : "https");
  // Stricter than the first request: even when loopback http is accepted, a redirect may lead only
  // to https.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  // Together with the next option this ends a transfer that stays below 1 byte a second for 30
  // seconds. There is no overall time limit, so a slow but moving download can finish.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
  // Keeps libcurl from using signals for timeouts, which matters because these calls run off the
  // main thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Turns HTTP statuses of 400 and above into errors; otherwise an error page would be stored as
  // if it were the content.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, (std::string("pelko-clips/") + kVersion).c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
  // Progress callbacks are off by default; without this, on_progress would not run and a stop
  // would go unnoticed.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // Tested before `rc`, which in this case would report only a generic write error.
  if (sink.received > sink.limit) return std::unexpected(std::string("the download is larger than allowed"));
  if (rc != CURLE_OK)
    return std::unexpected(fmt::format("could not download {}: {}", url, error[0] ? error : curl_easy_strerror(rc)));
  return {};
}

// Ignores white space in the text. Decoded data is shorter than its base64 form, so a buffer of
// the text's size is enough. An `expected_size` of 0 skips the length check; callers pass the
// exact size, because the verification takes bare pointers for key and signature.
std::optional<std::vector<unsigned char>> from_base64(std::string_view text, std::size_t expected_size) {
  std::vector<unsigned char> out(text.size());
  size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  if (expected_size && len != expected_size) return std::nullopt;
  return out;
}

}  // namespace

UpdateLibraries::UpdateLibraries() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Fails only without a source of randomness; verifying a signature needs none.
  if (sodium_init() < 0) log::warn(log::kTarget, "libsodium could not initialise");
}

UpdateLibraries::~UpdateLibraries() { curl_global_cleanup(); }

UpdaterConfig build_updater_config() { return UpdaterConfig{PELKO_UPDATE_ENDPOINT, PELKO_UPDATE_PUBKEY, false}; }

// Compares number lists, so 1.10 beats 1.9. "v1.2.0-rc1" loses the "v" and everything from the
// "-", becoming {1, 2, 0} and then {1, 2}; it therefore equals "1.2", and neither is newer.
// Non-digits inside a piece are skipped.
bool version_is_newer(std::string_view candidate, std::string_view current) {
  auto parts = [](std::string_view v) {
    if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
    v = v.substr(0, v.find_first_of("-+"));
    std::vector<std::uint64_t> out;
    while (!v.empty()) {
      auto dot = v.find('.');
      auto piece = v.substr(0, dot);
      std::uint64_t n = 0;
      for (char c : piece) n = c >= '0' && c <= '9' ? n * 10 + static_cast<std::uint64_t>(c - '0') : n;
      out.push_back(n);
      v = dot == std::string_view::npos ? std::string_view{} : v.substr(dot + 1);
    }
    while (!out.empty() && out.back() == 0) out.pop_back();
    return out;
  };
  return parts(candidate) > parts(current);
}

std::expected<std::optional<UpdateInfo>, std::string> check_for_update(const UpdaterConfig& config,
                                                                       std::string_view current_version,
                                                                       std::stop_token stop) {
  if (config.endpoint.empty() || config.public_key.empty())
    return std::unexpected(std::string("updates are not configured in this build"));
  std::string text;
  Sink sink{&text, nullptr, 0, kMaxManifestBytes, nullptr, std::move(stop)};
  if (auto ok = fetch(config, config.endpoint, sink); !ok) return std::unexpected(ok.error());
  auto manifest = json::Json::parse(text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object() || !manifest.contains("version") ||
      !manifest["version"].is_string())
    return std::unexpected(std::string("the update manifest is not valid"));
  UpdateInfo info;
  info.version = manifest["version"].get<std::string>();
  if (manifest.contains("notes") && manifest["notes"].is_string()) info.notes = manifest["notes"].get<std::string>();
  // Decided before the platform entry is looked at, so a manifest that is not newer gives nullopt
  // even if it lacks a package for this platform.
  if (!version_is_newer(info.version, current_version)) return std::nullopt;
  const auto& platforms = manifest.value("platforms", json::Json::object());
  if (!platforms.is_object() || !platforms.contains(kUpdatePlatform))
    return std::unexpected(fmt::format("the update has no package for {}", kUpdatePlatform));
  const auto& entry = platforms[std::string(kUpdatePlatform)];
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
      !entry["signature"].is_string())
    return std::unexpected(std::string("the update manifest is not valid"));
  info.url = entry["url"].get<std::string>();
  info.signature = entry["signature"].get<std::string>();
  if (auto ok = check_url(config, info.url); !ok) return std::unexpected(ok.error());
  return info;
}

std::expected<std::filesystem::path, std::string> download_update(const UpdaterConfig& config, const UpdateInfo& info,
                                                                  const std::filesystem::path& folder,
                                                                  const DownloadProgress& progress,
                                                                  std::stop_token stop) {
  // Key and signature are decoded first, so a malformed one costs no download.
  auto key = from_base64(config.public_key, crypto_sign_PUBLICKEYBYTES);
  if (!key) return std::unexpected(std::string("the update public key is not valid"));
  auto signature = from_base64(info.signature, crypto_sign_BYTES);
  if (!signature) return std::unexpected(std::string("the update signature is not valid"));

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Keeps only the last part of the address. A name such as "a.deb?x=1" has the extension
  // ".deb?x=1" and gets the fixed name instead.
  auto name = std::filesystem::path(info.url.substr(info.url.find_last_of('/') + 1)).filename();
  if (name.empty() || name.extension() != ".deb") name = "pelko-clips-update.deb";
  auto final_path = folder / name;
  auto partial = folder / (name.string() + ".part");
  // The "x" makes creation fail if the name exists, so a leftover is removed and the open tried
  // once more rather than written through. The "e" keeps the descriptor from child processes.
  std::FILE* file = std::fopen(partial.c_str(), "wbxe");
  if (!file) {
    std::filesystem::remove(partial, ec);
    file = std::fopen(partial.c_str(), "wbxe");
  }
  if (!file) return std::unexpected("could not create the download: " + fs::os_error_text(errno));
  Sink sink{nullptr, file, 0, kMaxPackageBytes, &progress, std::move(stop)};
  auto fetched = fetch(config, info.url, sink);
  // Closed before anything is judged: buffered bytes may reach the disk only now, so a full disk
  // can first show here.
  bool closed = std::fclose(file) == 0;
  auto discard = [&](std::string why) -> std::expected<std::filesystem::path, std::string> {
    std::filesystem::remove(partial, ec);
    return std::unexpected(std::move(why));
  };
  if (!fetched) return discard(fetched.error());
  if (!closed) return discard("could not write the download: " + fs::os_error_text(errno));

  // The signature covers the package bytes as a whole, so the entire file is loaded into memory.
  auto bytes = fs::read_file(partial);
  if (!bytes) return discard("could not read the download: " + bytes.error());
  if (crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(bytes->data()),
                                  bytes->size(), key->data()) != 0)
    return discard("the update's signature does not match; it was discarded");
  // The final name appears only after the signature has matched; a file already there is replaced.
  std::filesystem::rename(partial, final_path, ec);
  if (ec) return discard("could not keep the download: " + fs::os_error_text(ec));
  return final_path;
}

std::expected<void, std::string> install_update(const std::filesystem::path& package, std::stop_token stop) {
  std::string path = package.string();
  // Passed without a shell, so spaces in the path need no quoting. `argv` points into these
  // strings, which must not change until the spawn.
  std::vector<std::string> args = {"pkexec", "apt-get", "install", "-y", path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Returns the error number itself and does not report through errno.
  int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected("could not start the package installer: " + fs::os_error_text(rc));
  // Looked at a few times a second, so that a stop does not wait for the installer.
  int status = 0;
  for (;;) {
    // With WNOHANG a result of 0 means the child is still running; an interrupted call is simply
    // tried again.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (stop.stop_requested())
      return std::unexpected(std::string("the package installer was left running: the program is closing"));
    ::usleep(100'000);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(fmt::format("the package installer failed (status {})", WEXITSTATUS(status)));
  return {};
}

}  // namespace pelko::updater
