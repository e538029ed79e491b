/*
 * Turns settings and a target id into what a session needs to start: a plan with size, codec and
 * frame rate, the encoder's values, and the opened audio. A bad target fails the plan, while audio
 * trouble is returned beside the result, so a session can run without sound.
 */
#include "features/session/session_services.h"

#include <tuple>

#include "base/text.h"
#include "features/session/output_rules.h"

namespace pelko::session {

EncoderParams encoder_params(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                             const settings::Settings& settings, bool hevc, bool has_audio) {
  EncoderParams p;
  p.width = width;
  p.height = height;
  p.fps = fps;
  p.video_bitrate = saturating_mul(settings.bitrate_mbps, 1'000'000);
  p.hevc = hevc;
  p.has_audio = has_audio;
  p.sample_rate = settings.audio.sample_rate;
  p.channels = settings.audio.channels;
  p.audio_bitrate = saturating_mul(settings.audio.bitrate_kbps, 1000);
  return p;
}

std::expected<SessionPlan, StartError> plan_session(const std::string& target_id, settings::Settings settings) {
  auto target = resolve_capture_target(target_id);
  if (!target) return std::unexpected(target.error());
  SessionPlan plan;
  plan.target = std::move(*target);
  plan.settings = std::move(settings);
  std::tie(plan.width, plan.height) =
      scale_to_capture_height(plan.target.width, plan.target.height, plan.settings.capture_height);
  // Checked after scaling, so it catches a target without a size as well as one that scales down
  // to nothing.
  if (plan.width == 0 || plan.height == 0) return std::unexpected(std::string("that target has no usable size"));
  // Case does not matter: "HEVC" and "hevc" both match, and other text leaves the flag false,
  // which the encoder settings turn into H.264.
  plan.hevc = text::ascii_lower(plan.settings.codec) == "hevc";
  plan.fps = effective_frame_rate(plan.settings.fps, plan.target.refresh_hz);
  return plan;
}

SessionAudio start_session_audio_with_note(const audio::AudioSettings& audio) {
  SessionAudio out;
  // No usable source is a choice and not a failure: both fields stay empty.
  if (audio::collect_audio_sources(audio.sources).empty()) return out;
  if (audio.sample_rate == 0 || audio.channels == 0) {
    out.error = "the audio settings have no sample rate or no channels";
    return out;
  }
  auto started = audio::start_audio_capture(audio);
  if (started)
    out.capture = std::move(*started);
  else
    out.error = problem_of(started.error());
  return out;
}

std::optional<Problem> start_audio_note(const SessionAudio& audio) {
  if (audio.error) return audio.error;
  // A capture can start with some sources missing; those failures become the note while the rest
  // are heard.
  if (!audio.capture || audio.capture->failures.empty()) return std::nullopt;
  return problem_of(audio.capture->failures);
}

}  // namespace pelko::session
