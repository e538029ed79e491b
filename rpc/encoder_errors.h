#pragma once
// The page's texts for the encoder's errors, and for the session problems they cause.
// The page relies on them verbatim: a failure of the media libraries and a refused
// setting keep the variant name `WindowsError` and the 0x80070057 code they have
// always had.
#include "engine/capture/errors.h"
#include "engine/media/encoder_error.h"
#include "features/session/problem.h"

#include <string>

namespace pelko::rpc {

// "Windows API error: {}" (also "{reason} (0x80070057)"), "Failed to send frame: {}",
// "Failed to send audio: {}", "Video encoding is disabled", "Audio encoding is disabled",
// "I/O error: {}", "Unsupported frame color format: {}".
std::string encoder_error_text(const media::VideoEncoderError& e);
// The variant name, followed by the carried value in parentheses:
// `WindowsError("...")`, `AudioDisabled`, `UnsupportedFrameFormat(Bgra8)`.
std::string encoder_error_debug_text(const media::VideoEncoderError& e);

// A frame handler's error as a failed start or stop shows it: its text in quotes, or
// the encoder's debug text.
std::string handler_error_debug_text(const capture::HandlerError& e);

// The session's words with their causes' texts (encoder and audio errors) in place.
std::string problem_text(const session::Problem& p);

}  // namespace pelko::rpc
