#pragma once
// What both sessions share while starting: encoders, clocks, audio and encoder values.
#include "src/audio/session_audio.h"
#include "src/session/session_encoder.h"
#include "src/settings/settings.h"

#include <optional>
#include <string>

namespace pelko::session {

struct Services {
  std::shared_ptr<EncoderFactory> factory;
  std::shared_ptr<SessionClock> clock;
};
const Services& services();

std::string ascii_lower(std::string s);

EncoderParams encoder_params(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                             const settings::Settings& settings, bool hevc, bool has_audio);

// The session's audio sources started, or why not. Without a valid source id there is
// nothing to say (`nullopt` error text); a sample rate or channel count of 0 runs silent.
struct SessionAudio {
  std::optional<audio::AudioCapture> capture;
  std::optional<std::string> error;  // start_audio_capture's text when it failed
};
SessionAudio start_session_audio_with_note(const settings::AudioSettings& audio);
inline std::optional<audio::AudioCapture> start_session_audio(const settings::AudioSettings& audio) {
  return std::move(start_session_audio_with_note(audio).capture);
}

}  // namespace pelko::session
