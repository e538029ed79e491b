/*
 * Builds encoder error values and turns them into one-line descriptions. The factories that take a
 * text move it into `detail`; the two send errors go through `of`, which leaves `detail` empty, so
 * describe words them from the kind alone.
 */
#include "engine/media/encoder_error.h"

namespace pelko::media {

VideoEncoderError VideoEncoderError::libav_error(std::string detail) { return {Kind::Libav, std::move(detail)}; }

VideoEncoderError VideoEncoderError::invalid_settings(std::string reason) {
  return {Kind::InvalidSettings, std::move(reason)};
}

VideoEncoderError VideoEncoderError::io_error(std::string detail) { return {Kind::IoError, std::move(detail)}; }

VideoEncoderError VideoEncoderError::frame_send_error() { return of(Kind::FrameSendError); }

VideoEncoderError VideoEncoderError::audio_send_error() { return of(Kind::AudioSendError); }

// `format` is not given here, so it keeps its default, Bgra8.
VideoEncoderError VideoEncoderError::of(Kind kind) { return {kind, {}}; }

std::string describe(const VideoEncoderError& e) {
  using K = VideoEncoderError::Kind;
  switch (e.kind) {
    case K::Libav: return "libav failed: " + e.detail;
    case K::InvalidSettings: return "the settings cannot be encoded: " + e.detail;
    case K::FrameSendError: return "a frame was sent after the encoder ended";
    case K::AudioSendError: return "audio was sent after the encoder ended";
    case K::VideoDisabled: return "the encoder has no video";
    case K::AudioDisabled: return "the encoder has no audio";
    case K::IoError: return "the file could not be written: " + e.detail;
    case K::UnsupportedFrameFormat: return "the frame's pixel format is not BGRA";
  }
  // Reached only when `kind` holds a number outside the enumerators; without a default case,
  // compilers can warn about a new kind that has no text.
  return e.detail;
}

}  // namespace pelko::media
