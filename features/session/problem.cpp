#include "features/session/problem.h"

#include <variant>

namespace pelko::session {

Problem problem_of(const capture::HandlerError& e, std::string lead) {
  if (const auto* text = std::get_if<std::string>(&e.cause)) return Problem(std::move(lead) + *text);
  return Problem(std::move(lead), std::get<media::VideoEncoderError>(e.cause));
}

std::string describe(const Problem& p) { return p.cause ? p.text + media::describe(*p.cause) : p.text; }

}  // namespace pelko::session
