// The page's texts for the encoder's errors: one row per kind, with the exact display and
// debug texts the page has always been sent, and the session problems and audio notes that
// carry them.
#include "rpc/encoder_errors.h"

#include <gtest/gtest.h>

#include "engine/audio/session_audio.h"

namespace pelko::rpc {
namespace {

using media::VideoEncoderError;

TEST(EncoderErrorText, EachKindKeepsItsDisplayAndDebugForms) {
  using Kind = VideoEncoderError::Kind;
  struct Case {
    VideoEncoderError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {VideoEncoderError::libav_error("Invalid argument (0xFFFFFFEA)"),
       "Windows API error: Invalid argument (0xFFFFFFEA)", "WindowsError(\"Invalid argument (0xFFFFFFEA)\")"},
      {VideoEncoderError::invalid_settings("the frame rate must be above 0"),
       "Windows API error: the frame rate must be above 0 (0x80070057)",
       "WindowsError(\"the frame rate must be above 0 (0x80070057)\")"},
      {VideoEncoderError::frame_send_error(), "Failed to send frame: sending on a closed channel",
       "FrameSendError(\"sending on a closed channel\")"},
      {VideoEncoderError::audio_send_error(), "Failed to send audio: sending on a closed channel",
       "AudioSendError(\"sending on a closed channel\")"},
      {VideoEncoderError::of(Kind::VideoDisabled), "Video encoding is disabled", "VideoDisabled"},
      {VideoEncoderError::of(Kind::AudioDisabled), "Audio encoding is disabled", "AudioDisabled"},
      {VideoEncoderError::io_error("File exists (os error 17)"), "I/O error: File exists (os error 17)",
       "IoError(\"File exists (os error 17)\")"},
      {VideoEncoderError{Kind::UnsupportedFrameFormat, {}, engine::ColorFormat::Bgra8},
       "Unsupported frame color format: Bgra8", "UnsupportedFrameFormat(Bgra8)"},
      // Only quotes and backslashes are escaped in the debug form; a tab stays as it is.
      {VideoEncoderError::io_error("a \"b\"\\c\td"), "I/O error: a \"b\"\\c\td", "IoError(\"a \\\"b\\\"\\\\c\td\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoder_error_text(c.error), c.display);
    EXPECT_EQ(encoder_error_debug_text(c.error), c.debug);
  }
}

// A handler's error inside a failed start or stop, and a session problem in a status.
TEST(EncoderErrorText, HandlerErrorsAndProblemsCarryTheEncodersWords) {
  const auto disk = VideoEncoderError::io_error("No space left on device (os error 28)");
  EXPECT_EQ(handler_error_debug_text(capture::HandlerError::encoder(disk)),
            "IoError(\"No space left on device (os error 28)\")");
  // A handler's own text uses the capture errors' debug quoting, which escapes controls.
  EXPECT_EQ(handler_error_debug_text(capture::HandlerError::text("tab\there")), "\"tab\\there\"");

  EXPECT_EQ(problem_text(session::problem_of(capture::HandlerError::encoder(disk), "the recording stopped: ")),
            "the recording stopped: I/O error: No space left on device (os error 28)");
  EXPECT_EQ(problem_text(session::problem_of(capture::HandlerError::text("no picture"), "the recording stopped: ")),
            "the recording stopped: no picture");
  EXPECT_EQ(problem_text(session::Problem({}, VideoEncoderError::libav_error("no encoder (0x80004005)"))),
            "Windows API error: no encoder (0x80004005)");
  EXPECT_EQ(problem_text("the captured window was closed"), "the captured window was closed");
}

// The sources that did not start, then what a running source says: each in its own words.
TEST(EncoderErrorText, AudioNotesWordEachSourcesError) {
  using K = audio::AudioError::Kind;
  const std::vector<audio::SourceFailure> failed = {
      {"Desktop audio", {K::NoServer, "Timeout"}},
      {"Init", {K::SourceFailed, "timed out activating process loopback"}},
  };
  const auto note = session::problem_of(failed);
  EXPECT_EQ(problem_text(note),
            "Desktop audio: no audio device enumerator: Timeout; Init: timed out activating process loopback");
  EXPECT_EQ(
      problem_text(*session::join_problems(note, session::Problem("Mic: the audio server went away; reconnecting"))),
      "Desktop audio: no audio device enumerator: Timeout; Init: timed out activating process loopback; Mic: the "
      "audio server went away; reconnecting");
  EXPECT_EQ(session::join_problems(std::nullopt, note), note);
  EXPECT_EQ(session::join_problems(note, session::Problem("")), note);
  EXPECT_EQ(problem_text(session::problem_of(audio::AudioStartError{"no audio sources could be opened", {}})),
            "no audio sources could be opened");
  auto without = *session::join_problems(std::nullopt, note);
  EXPECT_EQ(problem_text(without.lead_with("Recording without audio. ")),
            "Recording without audio. Desktop audio: no audio device enumerator: Timeout; Init: timed out activating "
            "process loopback");
}

}  // namespace
}  // namespace pelko::rpc
