/*
 * Turns encoder errors into the exact texts the page shows, in a display form and a debug form.
 * Both forms switch on the error's kind and take the inner value from carried, so they agree on
 * it. The session and frame-handler functions choose between these texts and those of the audio
 * and capture code by what the error holds.
 */
#include "rpc/encoder_errors.h"

#include "rpc/audio_errors.h"

#include <fmt/format.h>

#include <string_view>

namespace pelko::rpc {

namespace {

using Kind = media::VideoEncoderError::Kind;

// What the page has always been shown after a refused setting.
constexpr std::string_view kInvalidSettingsCode = "(0x80070057)";
// What a send to an ended encoder carries.
constexpr std::string_view kClosedChannel = "sending on a closed channel";

// Quotes and backslashes escaped, every other byte as it is: the form these texts
// have always had (narrower than the capture errors' debug quoting).
std::string quoted(std::string_view text) {
  // For example, the four characters a"\b come out as "a\"\\b"; a line break is left as it is.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string_view color_format_name(engine::ColorFormat format) {
  switch (format) {
    case engine::ColorFormat::Bgra8: return "Bgra8";
  }
  // Reached only by a value outside the enumerators.
  return "Unknown";
}

// The value a variant carries, as its display text shows it.
std::string carried(const media::VideoEncoderError& e) {
  switch (e.kind) {
    // A detail of bad width gives bad width (0x80070057), which the display form shows as Windows
    // API error: bad width (0x80070057).
    case Kind::InvalidSettings: return fmt::format("{} {}", e.detail, kInvalidSettingsCode);
    // Both failed sends ignore detail and carry the same closed-channel text.
    case Kind::FrameSendError:
    case Kind::AudioSendError: return std::string(kClosedChannel);
    case Kind::UnsupportedFrameFormat: return std::string(color_format_name(e.format));
    // Libav and IoError carry their detail. The two disabled kinds would land here too, but their
    // texts carry no value.
    default: return e.detail;
  }
}

}  // namespace

std::string encoder_error_text(const media::VideoEncoderError& e) {
  switch (e.kind) {
    case Kind::Libav:
    case Kind::InvalidSettings: return "Windows API error: " + carried(e);
    case Kind::FrameSendError: return "Failed to send frame: " + carried(e);
    case Kind::AudioSendError: return "Failed to send audio: " + carried(e);
    case Kind::VideoDisabled: return "Video encoding is disabled";
    case Kind::AudioDisabled: return "Audio encoding is disabled";
    case Kind::IoError: return "I/O error: " + carried(e);
    case Kind::UnsupportedFrameFormat: return "Unsupported frame color format: " + carried(e);
  }
  return e.detail;
}

std::string encoder_error_debug_text(const media::VideoEncoderError& e) {
  switch (e.kind) {
    case Kind::Libav:
    case Kind::InvalidSettings: return "WindowsError(" + quoted(carried(e)) + ")";
    case Kind::FrameSendError: return "FrameSendError(" + quoted(carried(e)) + ")";
    case Kind::AudioSendError: return "AudioSendError(" + quoted(carried(e)) + ")";
    case Kind::VideoDisabled: return "VideoDisabled";
    case Kind::AudioDisabled: return "AudioDisabled";
    case Kind::IoError: return "IoError(" + quoted(carried(e)) + ")";
    // The format is a name, not free text, so it goes without quotes.
    case Kind::UnsupportedFrameFormat: return "UnsupportedFrameFormat(" + carried(e) + ")";
  }
  return e.detail;
}

std::string handler_error_debug_text(const capture::HandlerError& e) {
  // Plain text gets the capture code's wider quoting, not that of quoted; the other alternative is
  // the encoder error.
  if (const auto* text = std::get_if<std::string>(&e.cause)) return capture::quoted_debug_text(*text);
  return encoder_error_debug_text(std::get<media::VideoEncoderError>(e.cause));
}

std::string problem_text(const session::Problem& p) {
  return session::join_parts(
      p, [](const media::VideoEncoderError& e) { return encoder_error_text(e); },
      [](const audio::AudioError& e) { return audio_error_text(e); });
}

}  // namespace pelko::rpc
