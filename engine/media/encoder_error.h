#pragma once
// The encoder's error: one variant per cause, with the texts the page shows.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/frame.h"

namespace pelko::media {

// A send on a queue whose receiving side is gone.
inline constexpr std::string_view kClosedChannelText = "sending on a closed channel";

// "Bgra8".
std::string_view color_format_name(engine::ColorFormat format);

struct VideoEncoderError {
  // The page knows a failure of the media libraries (codec, muxer, thread start) and
  // a refused setting by the variant name `WindowsError`, which their texts keep.
  enum class Kind : std::uint8_t {
    Libav,            // libav or the encoder's thread failed: `detail` says how
    InvalidSettings,  // the settings cannot be encoded: `detail` says why
    FrameSendError,
    AudioSendError,
    VideoDisabled,
    AudioDisabled,
    IoError,
    UnsupportedFrameFormat,
  };

  Kind kind = Kind::Libav;
  // The carried error's own text: libav's error ("Invalid argument (0xFFFFFFEA)"), the
  // refusal's reason, the queue's send-failure text, or the I/O error ("File exists
  // (os error 17)").
  std::string detail;
  engine::ColorFormat format = engine::ColorFormat::Bgra8;  // UnsupportedFrameFormat only

  static VideoEncoderError libav_error(std::string detail);
  static VideoEncoderError invalid_settings(std::string reason);
  static VideoEncoderError io_error(std::string detail);
  static VideoEncoderError frame_send_error();
  static VideoEncoderError audio_send_error();
  static VideoEncoderError of(Kind kind);

  // "Windows API error: {}" (also "{reason} (0x80070057)"), "Failed to send frame: {}", "Failed to send audio: {}",
  // "Video encoding is disabled", "Audio encoding is disabled", "I/O error: {}",
  // "Unsupported frame color format: {}".
  std::string display_text() const;
  // The variant name, followed by the carried value in parentheses:
  // `WindowsError("...")`, `AudioDisabled`, `UnsupportedFrameFormat(Bgra8)`.
  std::string debug_text() const;

  friend bool operator==(const VideoEncoderError&, const VideoEncoderError&) = default;
};

}  // namespace pelko::media
