#pragma once
// Why a session did not start or stop: the session's own message (a stop's may lead an
// encoder error), or the capture engine's typed error, which rpc words for the page
// (rpc/capture_errors.h, rpc/encoder_errors.h).
#include "engine/capture/errors.h"
#include "features/session/problem.h"

#include <string>
#include <variant>

namespace pelko::session {

using StartError = std::variant<std::string, capture::WindowError, capture::MonitorError, capture::CaptureError>;
using StopError = std::variant<Problem, capture::CaptureControlError>;

// For the log: the message, or the engine's plain description.
std::string describe(const StopError& e);

}  // namespace pelko::session
