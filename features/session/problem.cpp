#include "features/session/problem.h"

#include <variant>

namespace pelko::session {

Problem& Problem::lead_with(std::string words) {
  parts.insert(parts.begin(), std::move(words));
  return *this;
}

bool Problem::empty() const {
  for (const auto& part : parts) {
    const auto* words = std::get_if<std::string>(&part);
    if (!words || !words->empty()) return false;
  }
  return true;
}

Problem problem_of(const capture::HandlerError& e, std::string lead) {
  if (const auto* text = std::get_if<std::string>(&e.cause)) return Problem(std::move(lead) + *text);
  return Problem(std::move(lead), std::get<media::VideoEncoderError>(e.cause));
}

Problem problem_of(const std::vector<audio::SourceFailure>& failures) {
  Problem out;
  for (const auto& failure : failures) {
    out.parts.emplace_back((out.parts.empty() ? "" : "; ") + failure.label + ": ");
    out.parts.emplace_back(failure.error);
  }
  return out;
}

Problem problem_of(const audio::AudioStartError& e) {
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
  std::string out;
  for (const auto& part : p.parts) {
    if (const auto* words = std::get_if<std::string>(&part))
      out += *words;
    else if (const auto* encoder = std::get_if<media::VideoEncoderError>(&part))
      out += media::describe(*encoder);
    else
      out += std::get<audio::AudioError>(part).detail;
  }
  return out;
}

}  // namespace pelko::session
