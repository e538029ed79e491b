#pragma once
// What the listing and volume commands read from and change on the audio server.
// Portable contract; the backend is server_pulse.cpp.
//
// Every call connects afresh, caches nothing and runs on the calling thread (a task
// thread: the commands of rpc/audio.cpp) with deadlines of a few seconds. Volumes are scalars, 1.0 being the
// server's normal volume; a reading is the average over the channels and a change
// sets every channel alike.
#include "engine/audio/audio_error.h"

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

// Error: NoServer.
std::expected<AudioServerView, AudioError> read_audio_server(Peaks peaks);

// Errors: NoServer, NoDefaultOutput, then OutputVolume / OutputMute.
std::expected<void, AudioError> change_output_volume(float level);
std::expected<void, AudioError> change_output_mute(bool muted);

// The first playback stream of that process on the default output (pid 0: the
// first without a readable process id). Errors: NoServer, NoDefaultOutput,
// NoStreamList, AppGone, NotAdjustable, AppChange.
std::expected<void, AudioError> change_app_volume(std::uint32_t pid, float level);
std::expected<void, AudioError> change_app_mute(std::uint32_t pid, bool muted);

}  // namespace pelko::audio
