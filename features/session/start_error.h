#pragma once
// Why a session did not start or stop: the session's own message, or the capture
// engine's typed error, which rpc words for the page (rpc/capture_errors.h).
#include "engine/capture/errors.h"

#include <string>
#include <variant>

namespace pelko::session {

using StartError = std::variant<std::string, capture::WindowError, capture::MonitorError, capture::CaptureError>;
using StopError = std::variant<std::string, capture::CaptureControlError>;

// For the log: the message, or the engine's plain description.
std::string describe(const StopError& e);

}  // namespace pelko::session
