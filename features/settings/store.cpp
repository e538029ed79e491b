// The settings file, its process-wide cache and the clip folder.
#include <mutex>
#include <shared_mutex>

#include "base/fs.h"
#include "features/settings/settings.h"
#include "features/settings/settings_json.h"
#include "base/text.h"

namespace pelko::settings {

namespace fsys = std::filesystem;

AudioSettings default_audio_settings() {
  AudioSettings a;
  a.sources.push_back({"desktop", "Desktop audio", 1.0f, false});
  return a;
}

std::optional<fsys::path> default_clip_directory() {
  auto videos = fs::videos_dir();
  if (!videos) return std::nullopt;
  auto dir = *videos / "Pelko Clips";
  if (!text::is_valid_utf8(dir.native())) return std::nullopt;
  return dir;
}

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

std::optional<fsys::path> settings_path() {
  auto folder = settings_folder();
  if (!folder) return std::nullopt;
  return *folder / "settings.json";
}

std::expected<std::string, std::string> read_text_file(const fsys::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) return bytes;
  if (!text::is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

namespace {

struct Cache {
  std::shared_mutex lock;  // guards `record`
  std::optional<Settings> record;
  // Held across a save's file write and cache update, and across a read-modify-
  // write, so that the file and the cache never disagree. Taken before `lock`.
  std::mutex save;
};

Cache& cache() {
  static Cache* c = new Cache();  // never destroyed: threads may load during exit
  return *c;
}

Settings read_settings_file() {
  auto path = settings_path();
  if (!path) return default_settings();
  auto text = read_text_file(*path);
  if (!text) return default_settings();
  auto parsed = parse_settings(*text);
  if (!parsed) return default_settings();
  return std::move(*parsed);
}

// Caller holds cache().save.
std::expected<void, std::string> save_locked(const Settings& settings) {
  auto folder = settings_folder();
  if (!folder) return std::unexpected(std::string("HOME is not set"));
  std::error_code ec;
  fsys::create_directories(*folder, ec);
  if (ec) return std::unexpected("could not create " + fs::display_path(*folder) + ": " + fs::os_error_text(ec));
  const auto path = *folder / "settings.json";
  if (auto written = fs::write_file_atomic(path, serialize_settings_pretty(settings)); !written)
    return std::unexpected("could not write " + fs::display_path(path) + ": " + written.error());
  std::unique_lock lock(cache().lock);
  cache().record = settings;
  return {};
}

}  // namespace

Settings load_settings() {
  auto& c = cache();
  {
    std::shared_lock lock(c.lock);
    if (c.record) return *c.record;
  }
  Settings fresh = read_settings_file();
  std::unique_lock lock(c.lock);
  // A save or another miss that finished meanwhile holds the newer record.
  if (c.record) return *c.record;
  c.record = fresh;
  return fresh;
}

std::expected<void, std::string> save_settings(const Settings& settings) {
  std::lock_guard guard(cache().save);
  return save_locked(settings);
}

std::expected<Settings, std::string> update_settings(const std::function<void(Settings&)>& change) {
  std::lock_guard guard(cache().save);
  Settings s = load_settings();
  change(s);
  if (auto saved = save_locked(s); !saved) return std::unexpected(std::move(saved.error()));
  return s;
}

void reset_settings_cache_for_tests() {
  std::unique_lock lock(cache().lock);
  cache().record.reset();
}

std::expected<fsys::path, std::string> clip_directory() {
  const Settings s = load_settings();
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

void grant_clip_directory_scope(const host::AppHandle& app) {
  if (!app.scope) return;
  auto dir = clip_directory();
  if (!dir) return;
  std::error_code ec;
  auto canonical = fsys::canonical(*dir, ec);
  if (ec) return;
  // The folder granted last (and to which scope), so that a move of the clip folder drops it.
  static std::mutex lock;
  static host::AssetScope* scope = nullptr;
  static fsys::path granted;
  std::lock_guard guard(lock);
  if (scope != app.scope) granted.clear();
  if (canonical == granted) return;
  if (!app.scope->allow_directory(canonical, true)) return;
  if (!granted.empty()) app.scope->revoke_directory(granted, true);
  scope = app.scope;
  granted = canonical;
}

namespace {

struct RebinderSlot {
  std::mutex lock;
  HotkeyRebinder rebinder;
};

RebinderSlot& rebinder_slot() {
  static RebinderSlot* slot = new RebinderSlot();
  return *slot;
}

}  // namespace

void set_hotkey_rebinder(HotkeyRebinder rebinder) {
  std::lock_guard guard(rebinder_slot().lock);
  rebinder_slot().rebinder = std::move(rebinder);
}

std::expected<void, std::string> rebind_hotkeys(const host::AppHandle& app) {
  HotkeyRebinder rebinder;
  {
    std::lock_guard guard(rebinder_slot().lock);
    rebinder = rebinder_slot().rebinder;
  }
  if (!rebinder) return {};
  return rebinder(app);
}

}  // namespace pelko::settings
