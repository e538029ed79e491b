/*
 * Turns an audio server error into reply text by choosing a fixed wording for its kind and, in
 * most cases, appending the error's own detail.
 */
#include "rpc/audio_errors.h"

namespace pelko::rpc {

std::string audio_error_text(const audio::AudioError& e) {
  using K = audio::AudioError::Kind;
  switch (e.kind) {
    case K::NoServer: return "no audio device enumerator: " + e.detail;
    case K::NoDefaultOutput: return "no default output device: " + e.detail;
    case K::NoStreamList: return "no session enumerator: " + e.detail;
    // The detail is dropped here; the sentence stands alone.
    case K::AppGone: return "that app is no longer playing audio";
    case K::NotAdjustable: return "no volume control for that app: " + e.detail;
    case K::OutputVolume: return "could not set the output volume: " + e.detail;
    case K::OutputMute: return "could not mute the output: " + e.detail;
    case K::AppChange: return "could not change volume: " + e.detail;
    case K::SourceFailed: return e.detail;
  }
  // A kind that matches no case still yields its bare detail.
  return e.detail;
}

// Success passes through unchanged, so the result can go straight to respond_unit.
std::expected<void, std::string> worded(const std::expected<void, audio::AudioError>& result) {
  if (!result) return std::unexpected(audio_error_text(result.error()));
  return {};
}

}  // namespace pelko::rpc
