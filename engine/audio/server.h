#pragma once
// What the listing and volume commands read from and change on the audio server.
// Portable contract; the backend is server_pulse.cpp.
//
// Every call connects afresh, caches nothing and runs on the calling thread (a task
// thread: the commands of rpc/audio.cpp) with deadlines of a few seconds. Volumes are scalars, 1.0 being the
// server's normal volume; a reading is the average over the channels and a change
// sets every channel alike.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pelko::audio {

struct OutputView {
  std::string name;  // the default output's description
  float volume = 0.0f;
  bool muted = false;
  float peak = 0.0f;
};

// One playback stream on the default output whose process and executable are known.
struct PlaybackView {
  std::uint32_t pid = 0;
  std::string name;     // executable file name, case kept
  bool active = false;  // not corked
  float volume = 1.0f;
  bool muted = false;
  float peak = 0.0f;
};

struct AudioServerView {
  std::optional<OutputView> output;       // none without a default output
  std::optional<std::string> input_name;  // the default input's description; none when it is a monitor or absent
  std::vector<PlaybackView> playing;      // in the server's order
};

enum class Peaks { Skip, Measure };

// Error: "no audio device enumerator: {}" when the server cannot be reached.
std::expected<AudioServerView, std::string> read_audio_server(Peaks peaks);

// Errors: "no audio device enumerator: {}", "no default output device: {}", then
// "could not set the output volume: {}" / "could not mute the output: {}".
std::expected<void, std::string> change_output_volume(float level);
std::expected<void, std::string> change_output_mute(bool muted);

// The first playback stream of that process on the default output (pid 0: the
// first without a readable process id). Errors: "no audio device enumerator: {}",
// "no default output device: {}", "no session enumerator: {}",
// "that app is no longer playing audio", "no volume control for that app: {}",
// "could not change volume: {}".
std::expected<void, std::string> change_app_volume(std::uint32_t pid, float level);
std::expected<void, std::string> change_app_mute(std::uint32_t pid, bool muted);

}  // namespace pelko::audio
