#pragma once
// What the replay buffer and the recording report: the sessions fill these, rpc/session.cpp
// writes them for the page. Paths are display paths.
#include <cstdint>
#include <optional>
#include <string>

#include "features/session/problem.h"

namespace pelko::session {

struct ReplayStatus {
  bool running = false;
  std::string target_name;
  double buffered_secs = 0;
  std::uint32_t window_secs = 0;  // the settings' replay length while not running
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;
  bool saving = false;
  std::optional<std::string> last_saved;
  std::optional<Problem> problem;
};

struct RecordingStarted {
  std::string target_id;
  std::string target_name;
  std::string path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::string codec;  // "H.264" or "HEVC"
  std::optional<Problem> audio_note;
};

struct RecordingStopped {
  std::string path;
  std::string target_name;
  double duration_secs = 0;
  std::uint64_t frames = 0;
  std::uint64_t size_bytes = 0;
  double avg_fps = 0;
};

struct RecordingStatus {
  bool recording = false;
  std::string target_name;
  std::string path;
  double elapsed_secs = 0;
  std::uint64_t frames = 0;
  double live_fps = 0;
  std::uint64_t size_bytes = 0;
  std::optional<Problem> audio_note;
  std::optional<Problem> problem;
};

}  // namespace pelko::session
