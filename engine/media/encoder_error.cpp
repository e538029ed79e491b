#include <fmt/format.h>

#include "engine/media/encoder_error.h"

namespace pelko::media {

namespace {

// What the page has always been shown after a refused setting.
constexpr std::string_view kInvalidSettingsCode = "(0x80070057)";

// Debug text of a carried text: quoted, with quotes and backslashes escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string_view color_format_name(engine::ColorFormat format) {
  switch (format) {
    case engine::ColorFormat::Bgra8: return "Bgra8";
  }
  return "Unknown";
}

VideoEncoderError VideoEncoderError::libav_error(std::string detail) { return {Kind::Libav, std::move(detail)}; }

VideoEncoderError VideoEncoderError::invalid_settings(std::string reason) {
  return {Kind::InvalidSettings, std::move(reason)};
}

VideoEncoderError VideoEncoderError::io_error(std::string detail) { return {Kind::IoError, std::move(detail)}; }

VideoEncoderError VideoEncoderError::frame_send_error() {
  return {Kind::FrameSendError, std::string(kClosedChannelText)};
}

VideoEncoderError VideoEncoderError::audio_send_error() {
  return {Kind::AudioSendError, std::string(kClosedChannelText)};
}

VideoEncoderError VideoEncoderError::of(Kind kind) { return {kind, {}}; }

std::string VideoEncoderError::display_text() const {
  switch (kind) {
    case Kind::Libav: return fmt::format("Windows API error: {}", detail);
    case Kind::InvalidSettings: return fmt::format("Windows API error: {} {}", detail, kInvalidSettingsCode);
    case Kind::FrameSendError: return fmt::format("Failed to send frame: {}", detail);
    case Kind::AudioSendError: return fmt::format("Failed to send audio: {}", detail);
    case Kind::VideoDisabled: return "Video encoding is disabled";
    case Kind::AudioDisabled: return "Audio encoding is disabled";
    case Kind::IoError: return fmt::format("I/O error: {}", detail);
    case Kind::UnsupportedFrameFormat:
      return fmt::format("Unsupported frame color format: {}", color_format_name(format));
  }
  return detail;
}

std::string VideoEncoderError::debug_text() const {
  switch (kind) {
    case Kind::Libav: return "WindowsError(" + quoted(detail) + ")";
    case Kind::InvalidSettings:
      return "WindowsError(" + quoted(fmt::format("{} {}", detail, kInvalidSettingsCode)) + ")";
    case Kind::FrameSendError: return "FrameSendError(" + quoted(detail) + ")";
    case Kind::AudioSendError: return "AudioSendError(" + quoted(detail) + ")";
    case Kind::VideoDisabled: return "VideoDisabled";
    case Kind::AudioDisabled: return "AudioDisabled";
    case Kind::IoError: return "IoError(" + quoted(detail) + ")";
    case Kind::UnsupportedFrameFormat: return fmt::format("UnsupportedFrameFormat({})", color_format_name(format));
  }
  return detail;
}

}  // namespace pelko::media
