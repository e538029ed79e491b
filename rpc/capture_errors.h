#pragma once
// The page's texts for the capture engine's errors, made from the X11 facts the engine
// reports. The page relies on these texts verbatim, so they keep the form they have
// always had: variant names nested from the outside in ("DirectXError(...)",
// "GraphicsCaptureApiError(...)"), a platform failure as
// `Error { code: HRESULT(0x80070002), message: "..." }`, and the graphics-too-old message.
#include "engine/capture/errors.h"

#include <string>
#include <string_view>

namespace pelko::rpc {

// A failed start: its debug text ("ItemConvertFailed", "DirectXError(WindowsError(...))",
// "GraphicsCaptureApiError(Unsupported)", ...), except that a text containing
// "FeatureLevelNotSatisfied" (a server without MIT-SHM or DAMAGE) becomes the
// graphics-too-old message.
std::string capture_start_error_message(const capture::CaptureError& e);
inline constexpr std::string_view kGraphicsTooOldMessage =
    "This PC's graphics is too old for screen capture. It needs a GPU that supports DirectX feature level 10 or "
    "newer. Updating your graphics driver may help; running inside a virtual machine or remote desktop can also "
    "cause this.";

// A failed stop: "FailedToJoinThread", "ThreadHandleIsTaken", "FailedToPostThreadMessage",
// or "GraphicsCaptureApiError(FrameHandlerError(...))" with the handler's debug text inside.
std::string capture_stop_error_message(const capture::CaptureControlError& e);

// "Failed to find the specified monitor.", "A Windows API call failed: ...", ...
std::string window_error_message(const capture::WindowError& e);
std::string monitor_error_message(const capture::MonitorError& e);
// What capture_targets replies when the X server could not be asked.
std::string capture_targets_error_message(const capture::XFailure& f);

}  // namespace pelko::rpc
