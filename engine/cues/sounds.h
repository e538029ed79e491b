#pragma once
// The four cue sounds: complete RIFF/WAVE images built into the executable's
// read-only data, and a reader for the PCM they carry.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace pelko::cues {

enum class SoundCue : std::uint8_t {
  RecordingStarted = 0,
  RecordingStopped = 1,
  ReplayStarted = 2,
  SaveRequested = 3,
};
inline constexpr std::uint8_t kCueCount = 4;

// The whole WAV file of a cue; empty for a number that is no cue. Lives as long
// as the process.
std::span<const std::uint8_t> cue_wav(std::uint8_t cue);
// Short English name, used as the playback stream's media name.
std::string_view cue_name(std::uint8_t cue);

struct Pcm {
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::span<const std::uint8_t> samples;  // the "data" chunk
};

// Reads the "fmt " and "data" chunks of a RIFF/WAVE image, skipping any other
// chunk. Only 16-bit PCM is accepted.
std::expected<Pcm, std::string> read_wav(std::span<const std::uint8_t> image);

}  // namespace pelko::cues
