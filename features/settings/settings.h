#pragma once
// The user's settings record, its defaults and the settings store.
#include "base/host_api.h"
#include "engine/audio/audio_settings.h"
#include "features/settings/kept_aside.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <vector>

namespace pelko::settings {

using audio::AudioPreset;
using audio::AudioSettings;
using audio::AudioSource;

struct Settings {
  std::string clip_directory;
  std::uint32_t fps = 60;
  std::uint32_t bitrate_mbps = 30;
  std::string codec = "h264";
  std::uint32_t replay_seconds = 60;
  std::uint32_t capture_height = 0;
  bool capture_cursor = false;
  std::string record_hotkey = "Alt+F9";
  std::string show_hotkey = "Alt+F10";
  std::string save_clip_hotkey = "F9";
  std::string toggle_buffer_hotkey = "Alt+F8";
  std::string replay_target_id;
  bool sound_cues = true;
  bool autostart_replay = false;
  std::string active_profile = "Default";
  AudioSettings audio;
};

// The defaults, computed at each call (the default clip folder follows HOME).
Settings default_settings();
AudioSettings default_audio_settings();
// "Pelko Clips" in the user's videos folder; none without HOME (or when the path
// is not UTF-8, since the record holds it as text). Creates nothing.
std::optional<std::filesystem::path> default_clip_directory();

// The folder of settings.json and profiles.json: "Pelko Clips" in the user's
// configuration folder ($XDG_CONFIG_HOME, else $HOME/.config); none without either.
std::optional<std::filesystem::path> settings_folder();
std::optional<std::filesystem::path> settings_path();

// The whole file as text; an error when it is missing, unreadable or not UTF-8.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// settings.json, its cache and the clip folder's grant in the page's asset scope.
// app/ builds one; code that only reads the settings receives it as a const reference
// (load and clip_directory are the const part).
//
// Threading: any thread. Loads take the cache lock briefly; saves and updates are one
// at a time, and the file and the cache never disagree.
class SettingsStore {
 public:
  // Binding the global hotkeys belongs to the hotkeys module, which depends on this
  // one; the application hands the binder in so that set_settings and profile_apply
  // can bind again. Without one, binding is skipped.
  using HotkeyRebinder = std::function<std::expected<void, std::string>(const host_api::AppHandle&)>;

  explicit SettingsStore(HotkeyRebinder rebinder = {});
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // A copy of the cached settings, read from settings.json on first use (defaults on
  // any failure). Never fails.
  Settings load() const;
  // Writes settings.json (atomically) and refreshes the cache. A settings.json that
  // cannot be read is kept aside first (kept_aside.h). Errors: "HOME is not set",
  // "could not create {}: {}", "could not write {}: {}"; the old file and the old
  // cache stay then.
  std::expected<void, std::string> save(const Settings& settings);
  // Load, change and save as one step against other saves; gives the saved record.
  std::expected<Settings, std::string> update(const std::function<void(Settings&)>& change);

  // The effective clip folder: `clipDirectory` when not blank, else the default
  // "Pelko Clips" folder under the user's videos folder; created with its parents.
  // Errors: "HOME is not set", "could not create {}: {}".
  std::expected<std::filesystem::path, std::string> clip_directory() const;

  // Allows the effective clip folder and everything below it in the page's asset
  // scope, and drops the grant of the folder it allowed before, if another; at
  // start and after every command that may move the clip folder. Skipped silently
  // when the folder cannot be resolved.
  void grant_clip_directory_scope(const host_api::AppHandle& app);

  std::expected<void, std::string> rebind_hotkeys(const host_api::AppHandle& app);

  // What the page is to be told of settings.json and profiles.json kept aside.
  KeptAsideNotices& kept_aside() { return kept_aside_; }

 private:
  std::expected<void, std::string> save_locked(const Settings& settings);

  mutable std::shared_mutex cache_lock_;  // guards `cached_`
  mutable std::optional<Settings> cached_;
  // Held across a save's file write and cache update, and across a read-modify-
  // write, so that the file and the cache never disagree. Taken before `cache_lock_`.
  std::mutex save_lock_;

  // The folder granted last, and to which scope, so that a move of the clip folder drops it.
  std::mutex grant_lock_;
  host_api::AssetScope* granted_scope_ = nullptr;
  std::filesystem::path granted_;

  HotkeyRebinder rebinder_;
  KeptAsideNotices kept_aside_;
};

}  // namespace pelko::settings
