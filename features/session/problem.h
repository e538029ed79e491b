#pragma once
// A text a session shows the page (a status's problem, a stop's error): the session's own
// words, or its words leading the encoder error that caused it, which rpc words
// (rpc/encoder_errors.h).
#include "engine/capture/errors.h"
#include "engine/media/encoder_error.h"

#include <optional>
#include <string>

namespace pelko::session {

struct Problem {
  std::string text;  // the whole text; with a cause, the words before it
  std::optional<media::VideoEncoderError> cause;

  Problem() = default;
  // The session's own words, taken as they are where a problem is expected.
  Problem(std::string words) : text(std::move(words)) {}  // NOLINT(google-explicit-constructor)
  Problem(const char* words) : text(words) {}             // NOLINT(google-explicit-constructor)
  Problem(std::string lead, media::VideoEncoderError e) : text(std::move(lead)), cause(std::move(e)) {}

  friend bool operator==(const Problem&, const Problem&) = default;
};

// `lead` followed by the handler's error.
Problem problem_of(const capture::HandlerError& e, std::string lead = {});

// For the log: the words, then the cause described.
std::string describe(const Problem& p);

}  // namespace pelko::session
