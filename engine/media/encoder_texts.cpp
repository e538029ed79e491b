/*
 * Turns encoder errors and media enum values into text. An error has two forms: display_text gives
 * a readable sentence, while debug_text gives the kind's name with its payload in parentheses.
 * Both choose by kind and then read `detail`, `format` or neither, so a payload shows up only if
 * it sits in the field its kind reads.
 */
#include <array>

#include <fmt/format.h>

#include "engine/media/encoder_error.h"
#include "engine/media/encoder_settings.h"

namespace pelko::engine {

namespace {

constexpr std::array<std::string_view, 22> kVideoSubtypeNames = {
    "ARGB32", "BGRA8", "D16", "H263", "H264", "H264ES", "HEVC", "HEVCES", "IYUV", "L8", "L16",
    "MJPG", "NV12", "MPEG1", "MPEG2", "RGB24", "RGB32", "WMV3", "WVC1", "VP9", "YUY2", "YV12",
};

constexpr std::array<std::string_view, 21> kAudioSubtypeNames = {
    "AAC", "AC3", "AACADTS", "AACHDCP", "AC3SPDIF", "AC3HDCP", "ADTS", "ALAC", "AMRNB", "AMRWB", "DTS",
    "EAC3", "FLAC", "Float", "MP3", "MPEG", "OPUS", "PCM", "WMA8", "WMA9", "Vorbis",
};

// Debug text of a carried text: quoted, with quotes and backslashes escaped.
std::string quoted(std::string_view text) {
  // The text a"b\c comes out as "a\"b\\c"; other characters, line breaks included, pass through
  // unchanged.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string_view video_subtype_name(VideoSubtype subtype) {
  auto index = static_cast<std::size_t>(subtype);
  return index < kVideoSubtypeNames.size() ? kVideoSubtypeNames[index] : std::string_view{};
}

// The enumerator's number is the index into the table, so reordering the names changes the
// answers. A number of 21 or more gives an empty view instead of a read past the end.
std::string_view audio_subtype_name(AudioSubtype subtype) {
  auto index = static_cast<std::size_t>(subtype);
  return index < kAudioSubtypeNames.size() ? kAudioSubtypeNames[index] : std::string_view{};
}

std::string_view color_format_name(ColorFormat format) {
  switch (format) {
    case ColorFormat::Bgra8:
      return "Bgra8";
  }
  // Covers a number outside the enum, so callers that format the result get a word and not an
  // empty text.
  return "Unknown";
}

VideoEncoderError VideoEncoderError::windows_error(std::string detail) {
  return {Kind::WindowsError, std::move(detail)};
}

VideoEncoderError VideoEncoderError::io_error(std::string detail) { return {Kind::IoError, std::move(detail)}; }

VideoEncoderError VideoEncoderError::frame_send_error() {
  // The fixed text is stored as the detail, so display_text shows it after "Failed to send frame:
  // " and debug_text shows it in quotes.
  return {Kind::FrameSendError, std::string(kClosedChannelText)};
}

VideoEncoderError VideoEncoderError::audio_send_error() {
  return {Kind::AudioSendError, std::string(kClosedChannelText)};
}

VideoEncoderError VideoEncoderError::of(Kind kind) { return {kind, {}}; }

std::string VideoEncoderError::display_text() const {
  switch (kind) {
    case Kind::WindowsError:
      return fmt::format("Windows API error: {}", detail);
    case Kind::FrameSendError:
      return fmt::format("Failed to send frame: {}", detail);
    case Kind::AudioSendError:
      return fmt::format("Failed to send audio: {}", detail);
    // The two disabled kinds carry no payload: a `detail` set on them is not shown here or in
    // debug_text.
    case Kind::VideoDisabled:
      return "Video encoding is disabled";
    case Kind::AudioDisabled:
      return "Audio encoding is disabled";
    case Kind::IoError:
      return fmt::format("I/O error: {}", detail);
    // Reads `format` and ignores `detail`; an error built through `of` reports the default format
    // unless the field is set afterwards.
    case Kind::UnsupportedFrameFormat:
      return fmt::format("Unsupported frame color format: {}", color_format_name(format));
  }
  return detail;
}

std::string VideoEncoderError::debug_text() const {
  switch (kind) {
    case Kind::WindowsError:
      return "WindowsError(" + quoted(detail) + ")";
    case Kind::FrameSendError:
      return "FrameSendError(" + quoted(detail) + ")";
    case Kind::AudioSendError:
      return "AudioSendError(" + quoted(detail) + ")";
    case Kind::VideoDisabled:
      return "VideoDisabled";
    case Kind::AudioDisabled:
      return "AudioDisabled";
    case Kind::IoError:
      return "IoError(" + quoted(detail) + ")";
    case Kind::UnsupportedFrameFormat:
      return fmt::format("UnsupportedFrameFormat({})", color_format_name(format));
  }
  return detail;
}

}  // namespace pelko::engine
