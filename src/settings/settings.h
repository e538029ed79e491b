#pragma once
// The user's settings record, its defaults and the process-wide settings store.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace pelko::settings {

struct AudioSource {
  std::string id;  // "desktop", "mic", "app:<pid>", "proc:<exe>"
  std::string label;
  float volume = 1.0f;
  bool muted = false;
};

struct AudioPreset {
  std::string name;
  std::vector<AudioSource> sources;
};

struct AudioSettings {
  bool enabled = true;
  std::uint32_t sample_rate = 48000;
  std::uint32_t channels = 2;
  std::uint32_t bitrate_kbps = 192;
  std::vector<AudioSource> sources;
  std::vector<AudioPreset> presets;
};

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

Settings default_settings();
AudioSettings default_audio_settings();

// A copy of the cached settings, read from settings.json on first use (defaults on
// any failure). Never fails. Any thread.
Settings load_settings();
// Writes settings.json and refreshes the cache.
std::expected<void, std::string> save_settings(const Settings& settings);

// The effective clip folder: `clipDirectory` when not blank, else the default
// "Pelko Clips" folder under the user's videos folder; created with its parents.
std::expected<std::filesystem::path, std::string> clip_directory();

}  // namespace pelko::settings
