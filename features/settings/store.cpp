// The settings file, its cache and the clip folder.
#include "base/fs.h"
#include "features/settings/settings.h"
#include "features/settings/settings_json.h"
#include "base/text.h"

namespace pelko::settings {

namespace fsys = std::filesystem;

// A fresh record starts with this one source, so the list is not empty before the user has chosen
// anything.
AudioSettings default_audio_settings() {
  AudioSettings a;
  a.sources.push_back({"desktop", "Desktop audio", 1.0f, false});
  return a;
}

// No value when the videos folder is unknown or its path is not UTF-8. The path ends up in the
// settings file, and read_text_file refuses a file with other bytes.
std::optional<fsys::path> default_clip_directory() {
  auto videos = fs::videos_dir();
  if (!videos) return std::nullopt;
  auto dir = *videos / "Pelko Clips";
  if (!text::is_valid_utf8(dir.native())) return std::nullopt;
  return dir;
}

// Without a default folder `clip_directory` keeps the value a new Settings has;
// SettingsStore::clip_directory looks for the fallback again whenever the field is blank.
Settings default_settings() {
  Settings s;
  if (auto dir = default_clip_directory()) s.clip_directory = fs::display_path(*dir);
  s.audio = default_audio_settings();
  return s;
}

std::optional<fsys::path> settings_folder() {
  auto config = fs::config_home();
  if (!config) return std::nullopt;
  return *config / "Pelko Clips";
}

// save_locked builds this same path from settings_folder, so the file name has to change in both
// places.
std::optional<fsys::path> settings_path() {
  auto folder = settings_folder();
  if (!folder) return std::nullopt;
  return *folder / "settings.json";
}

// Fails with the read error, or with a fixed message when the bytes are not UTF-8, so callers can
// hand the result to the JSON reader directly.
std::expected<std::string, std::string> read_text_file(const fsys::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) return bytes;
  if (!text::is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

namespace {

// No home, no file, bad UTF-8 and a failed parse all end in the defaults. Nothing is written here;
// a file that does not parse is dealt with at the next save.
Settings read_settings_file() {
  auto path = settings_path();
  if (!path) return default_settings();
  auto text = read_text_file(*path);
  if (!text) return default_settings();
  auto parsed = parse_settings(*text);
  if (!parsed) return default_settings();
  return std::move(*parsed);
}

}  // namespace

SettingsStore::SettingsStore(HotkeyRebinder rebinder) : rebinder_(std::move(rebinder)) {}

// Caller holds save_lock_.
std::expected<void, std::string> SettingsStore::save_locked(const Settings& settings) {
  auto folder = settings_folder();
  if (!folder) return std::unexpected(std::string("HOME is not set"));
  std::error_code ec;
  fsys::create_directories(*folder, ec);
  if (ec) return std::unexpected("could not create " + fs::display_path(*folder) + ": " + fs::os_error_text(ec));
  const auto path = *folder / "settings.json";
  // The same parser that load relies on decides what counts as readable.
  auto is_settings = [](std::string_view text) { return parse_settings(text).has_value(); };
  // Must come before the write: if this step fails, the save stops and the existing file is not
  // replaced.
  if (auto kept = keep_aside_if_unreadable(path, is_settings, "the defaults were used", kept_aside_); !kept)
    return std::unexpected("could not write " + fs::display_path(path) + ": " + kept.error());
  if (auto written = fs::write_file_atomic(path, serialize_settings_pretty(settings)); !written)
    return std::unexpected("could not write " + fs::display_path(path) + ": " + written.error());
  // Taken only after the file is written, so readers are not held up by the disk and a failed save
  // leaves the cached record as it was.
  std::unique_lock lock(cache_lock_);
  cached_ = settings;
  return {};
}

Settings SettingsStore::load() const {
  {
    std::shared_lock lock(cache_lock_);
    if (cached_) return *cached_;
  }
  // Read with no lock held, so several first callers may each read the file; the second look at
  // the cache settles which record they return.
  Settings fresh = read_settings_file();
  std::unique_lock lock(cache_lock_);
  // A save or another miss that finished meanwhile holds the newer record.
  if (cached_) return *cached_;
  cached_ = fresh;
  return fresh;
}

std::expected<void, std::string> SettingsStore::save(const Settings& settings) {
  std::lock_guard guard(save_lock_);
  return save_locked(settings);
}

// Holds save_lock_ from the read to the write, so two updates cannot overwrite each other's
// change. `change` works on a copy, which is dropped if the save fails.
std::expected<Settings, std::string> SettingsStore::update(const std::function<void(Settings&)>& change) {
  std::lock_guard guard(save_lock_);
  Settings s = load();
  change(s);
  if (auto saved = save_locked(s); !saved) return std::unexpected(std::move(saved.error()));
  return s;
}

std::expected<fsys::path, std::string> SettingsStore::clip_directory() const {
  const Settings s = load();
  fsys::path dir;
  if (!text::is_blank(s.clip_directory)) {
    dir = fsys::path(s.clip_directory);
  } else if (auto fallback = default_clip_directory()) {
    dir = *fallback;
  } else {
    return std::unexpected(std::string("HOME is not set"));
  }
  std::error_code ec;
  fsys::create_directories(dir, ec);
  if (ec) return std::unexpected("could not create " + fs::display_path(dir) + ": " + fs::os_error_text(ec));
  return dir;
}

// Gives up silently at each failure, leaving the remembered grant for a later call to compare
// with.
void SettingsStore::grant_clip_directory_scope(const host_api::AppHandle& app) {
  if (!app.scope) return;
  auto dir = clip_directory();
  if (!dir) return;
  std::error_code ec;
  // Resolves links, so two spellings of one folder compare equal below. The folder must exist,
  // which clip_directory has just seen to.
  auto canonical = fsys::canonical(*dir, ec);
  if (ec) return;
  std::lock_guard guard(grant_lock_);
  // A grant made on another scope object says nothing about this one, so it is forgotten and not
  // revoked here.
  if (granted_scope_ != app.scope) granted_.clear();
  if (canonical == granted_) return;
  // The new folder is allowed before the old one is revoked: when this is refused, the earlier
  // grant still stands.
  if (!app.scope->allow_directory(canonical, true)) return;
  if (!granted_.empty()) app.scope->revoke_directory(granted_, true);
  granted_scope_ = app.scope;
  granted_ = canonical;
}

std::expected<void, std::string> SettingsStore::rebind_hotkeys(const host_api::AppHandle& app) {
  if (!rebinder_) return {};
  return rebinder_(app);
}

}  // namespace pelko::settings
