#pragma once
// What both sessions share while starting: the plan, audio, encoder values and capture.
#include "engine/capture/capture.h"
#include "engine/audio/session_audio.h"
#include "features/session/problem.h"
#include "features/session/session_encoder.h"
#include "features/session/target_resolution.h"
#include "features/settings/settings.h"

#include <optional>
#include <string>

namespace pelko::session {

EncoderParams encoder_params(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                             const settings::Settings& settings, bool hevc, bool has_audio);

// The session's audio sources started, or why not. Without a valid source id there is
// nothing to say (`nullopt` error text); a sample rate or channel count of 0 runs silent.
struct SessionAudio {
  std::optional<audio::AudioCapture> capture;
  std::optional<Problem> error;  // why start_audio_capture failed
};
SessionAudio start_session_audio_with_note(const audio::AudioSettings& audio);
// What the start says about missing sound: the error, else the failed sources; none
// when every source opened.
std::optional<Problem> start_audio_note(const SessionAudio& audio);
// What the session's sound lacks now: the start's note, then what its sources say
// while they are not capturing (a server that went away).
inline std::optional<Problem> current_audio_note(const std::optional<Problem>& start_note,
                                                 const std::optional<audio::AudioMixer>& mixer) {
  std::optional<Problem> trouble;
  if (auto said = mixer ? mixer->trouble_note() : std::nullopt) trouble = Problem(std::move(*said));
  return join_problems(start_note, std::move(trouble));
}
inline std::optional<audio::AudioCapture> start_session_audio(const audio::AudioSettings& audio) {
  return std::move(start_session_audio_with_note(audio).capture);
}

// What both sessions fix from the target and the settings before anything starts.
struct SessionPlan {
  ResolvedTarget target;
  settings::Settings settings;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  bool hevc = false;
};
// Resolves the target and fixes the output size, codec and frame rate from `settings`
// (the record the session keeps).
std::expected<SessionPlan, StartError> plan_session(const std::string& target_id, settings::Settings settings);

// Starts the capture of the plan's target with a handler built by `Handler::create`
// from `handler_settings` on the capture thread.
template <class Handler, class HandlerSettings>
std::expected<capture::CaptureControl, StartError> start_session_capture(const SessionPlan& plan,
                                                                         HandlerSettings handler_settings) {
  auto item = capture_item_for(plan.target);
  if (!item) return std::unexpected(item.error());
  auto factory = [hs = std::move(handler_settings)](const capture::HandlerContext&)
      -> std::expected<std::unique_ptr<capture::FrameHandler>, capture::HandlerError> {
    auto h = Handler::create(hs);
    if (!h) return std::unexpected(h.error());
    return std::unique_ptr<capture::FrameHandler>(std::move(*h));
  };
  auto control = capture::start_capture_thread(capture::session_capture_settings(*item, plan.fps, std::move(factory)));
  if (!control) return std::unexpected(std::move(control.error()));
  return std::move(*control);
}

// The session's mixer, feeding `Handler::feed_audio` under the handler's lock and
// publishing to `levels`; none without audio. A block's time is read before the lock:
// a frame being handled (a thumbnail, a save) must not make the sound look later.
template <class Handler>
std::optional<audio::AudioMixer> spawn_session_mixer(std::optional<audio::AudioCapture> capture,
                                                     const audio::AudioSettings& audio,
                                                     std::shared_ptr<capture::SharedHandler> handler,
                                                     std::shared_ptr<SessionClock> clock, audio::LevelMap& levels) {
  if (!capture) return std::nullopt;
  return audio::spawn_audio_mixer(
      std::move(*capture), audio.sample_rate, audio.channels,
      [handler = std::move(handler), clock = std::move(clock)](std::span<const std::uint8_t> pcm) {
        const std::int64_t mixed_at = clock->monotonic_100ns();
        std::lock_guard lock(handler->mutex);
        if (handler->handler) handler->as<Handler>().feed_audio(pcm, mixed_at);
      },
      levels);
}

}  // namespace pelko::session
