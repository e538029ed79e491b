#pragma once
// What the engine-session suites share: the engine's sessions over a settings store of
// their own, and ffprobe's view of a clip.
#include <filesystem>
#include <memory>

#include "fakes/pulse_server.h"
#include "features/session/sessions.h"
#include "features/settings/settings.h"
#include "rpc/session.h"

namespace pelko::e2e {

inline nlohmann::json ffprobe(const std::filesystem::path& file) {
  auto r = fakes::PulseServer::run(
      {"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", file.string()});
  if (r.status != 0) return nullptr;
  return nlohmann::json::parse(r.out, nullptr, false);
}

// A short buffer of small clips into `clips`, saved where the store reads.
inline bool save_test_settings(settings::SettingsStore& store, const std::filesystem::path& clips) {
  std::filesystem::create_directories(clips);
  auto s = settings::default_settings();
  s.clip_directory = clips.string();
  s.fps = 30;
  s.bitrate_mbps = 4;
  s.replay_seconds = 5;
  s.sound_cues = false;
  return store.save(s).has_value();
}

inline std::unique_ptr<session::Sessions> make_sessions(settings::SettingsStore& store, session::SoundCues& cues,
                                                        audio::LevelMap& levels) {
  return std::make_unique<session::Sessions>(store,
                                             session::media_encoder_factory(std::make_shared<media::HardwareProbe>()),
                                             session::system_session_clock(), cues, levels);
}

}  // namespace pelko::e2e
