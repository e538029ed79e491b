/*
 * Builds problems from engine errors and merges them. Causes stay typed parts beside the words, so
 * each reader can word them its own way; describe does it for the log.
 */
#include "features/session/problem.h"

#include <variant>

#include "engine/audio/session_audio.h"

namespace pelko::session {

Problem& Problem::lead_with(std::string words) {
  parts.insert(parts.begin(), std::move(words));
  return *this;
}

bool Problem::empty() const {
  for (const auto& part : parts) {
    // An engine cause counts as content even when all the words around it are empty.
    const auto* words = std::get_if<std::string>(&part);
    if (!words || !words->empty()) return false;
  }
  return true;
}

Problem problem_of(const capture::HandlerError& e, std::string lead) {
  // A plain text cause merges with the lead into one part; an encoder error stays a part of its
  // own.
  if (const auto* text = std::get_if<std::string>(&e.cause)) return Problem(std::move(lead) + *text);
  return Problem(std::move(lead), std::get<media::VideoEncoderError>(e.cause));
}

Problem problem_of(const std::vector<audio::SourceFailure>& failures) {
  Problem out;
  for (const auto& failure : failures) {
    // Read before the part is added, so the first source gets no separator.
    out.parts.emplace_back((out.parts.empty() ? "" : "; ") + failure.label + ": ");
    out.parts.emplace_back(failure.error);
  }
  return out;
}

Problem problem_of(const audio::AudioStartError& e) {
  // The text is used only when no source failure is listed.
  return e.failures.empty() ? Problem(e.text) : problem_of(e.failures);
}

std::optional<Problem> join_problems(std::optional<Problem> first, std::optional<Problem> second) {
  if (!first || first->empty()) return second;
  if (!second || second->empty()) return first;
  first->parts.emplace_back(std::string("; "));
  for (auto& part : second->parts) first->parts.push_back(std::move(part));
  return first;
}

std::string describe(const Problem& p) {
  return join_parts(
      p, [](const media::VideoEncoderError& e) { return media::describe(e); },
      [](const audio::AudioError& e) { return e.detail; });
}

}  // namespace pelko::session
