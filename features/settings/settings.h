#pragma once
// The user's settings record, its defaults and the process-wide settings store.
#include "base/host_api.h"
#include "engine/audio/audio_settings.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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

// A copy of the cached settings, read from settings.json on first use (defaults on
// any failure). Never fails. Any thread; takes the cache lock briefly.
Settings load_settings();
// Writes settings.json (atomically) and refreshes the cache. Errors: "HOME is not
// set", "could not create {}: {}", "could not write {}: {}"; the old file and the
// old cache stay then. Any thread; one save at a time.
std::expected<void, std::string> save_settings(const Settings& settings);
// Load, change and save as one step against other saves; gives the saved record.
std::expected<Settings, std::string> update_settings(const std::function<void(Settings&)>& change);

// The effective clip folder: `clipDirectory` when not blank, else the default
// "Pelko Clips" folder under the user's videos folder; created with its parents.
// Errors: "HOME is not set", "could not create {}: {}".
std::expected<std::filesystem::path, std::string> clip_directory();

// The whole file as text; an error when it is missing, unreadable or not UTF-8.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// Binding the global hotkeys belongs to the hotkeys module, which depends on this
// one; start-up installs the binder here so that set_settings and profile_apply
// can bind again. Without one, binding is skipped.
using HotkeyRebinder = std::function<std::expected<void, std::string>(const host::AppHandle&)>;
void set_hotkey_rebinder(HotkeyRebinder rebinder);
std::expected<void, std::string> rebind_hotkeys(const host::AppHandle& app);

// Allows the effective clip folder and everything below it in the page's asset
// scope, and drops the grant of the folder it allowed before, if another; at
// start and after every command that may move the clip folder. Skipped silently
// when the folder cannot be resolved.
void grant_clip_directory_scope(const host::AppHandle& app);

// Tests only: empties the process-wide cache so the next load reads the file again.
void reset_settings_cache_for_tests();

}  // namespace pelko::settings
