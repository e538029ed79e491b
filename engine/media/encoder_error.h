#pragma once
// The encoder's error: one variant per cause, with the texts the page shows.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/frame.h"

namespace pelko::engine {

// A send on a queue whose receiving side is gone.
inline constexpr std::string_view kClosedChannelText = "sending on a closed channel";

// "Bgra8".
std::string_view color_format_name(ColorFormat format);

struct VideoEncoderError {
  // Variant names, in this order; `WindowsError` is kept as the name of every
  // failure of the platform's media libraries (codec, muxer, thread start).
  enum class Kind : std::uint8_t {
    WindowsError,
    FrameSendError,
    AudioSendError,
    VideoDisabled,
    AudioDisabled,
    IoError,
    UnsupportedFrameFormat,
  };

  Kind kind = Kind::WindowsError;
  // The carried error's own text: the platform error ("Invalid argument (0xFFFFFFEA)"),
  // the queue's send-failure text, or the I/O error ("File exists (os error 17)").
  std::string detail;
  ColorFormat format = ColorFormat::Bgra8;  // UnsupportedFrameFormat only

  static VideoEncoderError windows_error(std::string detail);
  static VideoEncoderError io_error(std::string detail);
  static VideoEncoderError frame_send_error();
  static VideoEncoderError audio_send_error();
  static VideoEncoderError of(Kind kind);

  // "Windows API error: {}", "Failed to send frame: {}", "Failed to send audio: {}",
  // "Video encoding is disabled", "Audio encoding is disabled", "I/O error: {}",
  // "Unsupported frame color format: {}".
  std::string display_text() const;
  // The variant name, followed by the carried value in parentheses:
  // `WindowsError("...")`, `AudioDisabled`, `UnsupportedFrameFormat(Bgra8)`.
  std::string debug_text() const;

  friend bool operator==(const VideoEncoderError&, const VideoEncoderError&) = default;
};

}  // namespace pelko::engine
