#pragma once
// A text a session shows the page (a status's problem, an audio note, a stop's error): the
// session's own words and the engine errors that caused it, in order, which rpc words
// (rpc/encoder_errors.h).
#include "engine/audio/audio_error.h"
#include "engine/capture/errors.h"
#include "engine/media/encoder_error.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pelko::audio {
struct SourceFailure;
struct AudioStartError;
}  // namespace pelko::audio

namespace pelko::session {

struct Problem {
  using Part = std::variant<std::string, media::VideoEncoderError, audio::AudioError>;
  std::vector<Part> parts;

  Problem() = default;
  // The session's own words, taken as they are where a problem is expected.
  Problem(std::string words) : parts{std::move(words)} {}    // NOLINT(google-explicit-constructor)
  Problem(const char* words) : parts{std::string(words)} {}  // NOLINT(google-explicit-constructor)
  Problem(std::string lead, media::VideoEncoderError e) : parts{std::move(lead), std::move(e)} {}

  // Puts `words` before what is there.
  Problem& lead_with(std::string words);
  bool empty() const;

  friend bool operator==(const Problem&, const Problem&) = default;
};

// `lead` followed by the handler's error.
Problem problem_of(const capture::HandlerError& e, std::string lead = {});
// "{label}: {error}" for each source, joined by "; ".
Problem problem_of(const std::vector<audio::SourceFailure>& failures);
// The capture's text, else its sources' failures.
Problem problem_of(const audio::AudioStartError& e);

// The two joined by "; ", either alone when the other is none or empty.
std::optional<Problem> join_problems(std::optional<Problem> first, std::optional<Problem> second);

// The parts in order: the words as they are, each cause in the words the caller gives it.
template <class EncoderText, class AudioText>
std::string join_parts(const Problem& p, EncoderText encoder_text, AudioText audio_text) {
  std::string out;
  for (const auto& part : p.parts) {
    if (const auto* words = std::get_if<std::string>(&part))
      out += *words;
    else if (const auto* encoder = std::get_if<media::VideoEncoderError>(&part))
      out += encoder_text(*encoder);
    else
      out += audio_text(std::get<audio::AudioError>(part));
  }
  return out;
}

// For the log: the words, with the causes described.
std::string describe(const Problem& p);

}  // namespace pelko::session
