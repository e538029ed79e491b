#pragma once
// The encoder's typed error: one variant per cause, in the media engine's own facts. The
// texts the page sees are made from it in rpc/encoder_errors.cpp.
#include <cstdint>
#include <string>

#include "engine/frame.h"

namespace pelko::media {

struct VideoEncoderError {
  enum class Kind : std::uint8_t {
    Libav,            // libav or the encoder's thread failed: `detail` says how
    InvalidSettings,  // the settings cannot be encoded: `detail` says why
    FrameSendError,   // a frame was sent to an encoder that has ended
    AudioSendError,   // audio was sent to an encoder that has ended
    VideoDisabled,
    AudioDisabled,
    IoError,
    UnsupportedFrameFormat,
  };

  Kind kind = Kind::Libav;
  // libav's error ("Invalid argument (0xFFFFFFEA)"), the refusal's reason, or the I/O
  // error ("File exists (os error 17)").
  std::string detail;
  engine::ColorFormat format = engine::ColorFormat::Bgra8;  // UnsupportedFrameFormat only

  static VideoEncoderError libav_error(std::string detail);
  static VideoEncoderError invalid_settings(std::string reason);
  static VideoEncoderError io_error(std::string detail);
  static VideoEncoderError frame_send_error();
  static VideoEncoderError audio_send_error();
  static VideoEncoderError of(Kind kind);

  friend bool operator==(const VideoEncoderError&, const VideoEncoderError&) = default;
};

// A plain description, for the log and test diagnostics ("libav failed: Invalid argument").
std::string describe(const VideoEncoderError& e);

}  // namespace pelko::media
