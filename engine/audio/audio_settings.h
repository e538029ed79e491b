#pragma once
// The audio part of the user's settings: which sources a session mixes, at what
// rate, and the saved presets of sources.
#include <cstdint>
#include <string>
#include <vector>

namespace pelko::audio {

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

}  // namespace pelko::audio
