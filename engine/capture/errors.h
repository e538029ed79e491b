#pragma once
// The capture engine's typed errors and their texts.
//
// Debug text: the variant name, and for a variant with an inner value "(", the inner
// value's debug text, ")", nested as deep as the values go, for example
// "GraphicsCaptureApiError(AlreadyStarted)" or "DirectXError(FeatureLevelNotSatisfied)".
// Capture start and stop failures reach the page in this form.
//
// On X11 the variants keep the names the rest of the program relies on:
//   DirectXError(WindowsError(...))        no X server could be reached (bad or missing DISPLAY)
//   DirectXError(FeatureLevelNotSatisfied) the server lacks what capture needs (MIT-SHM, DAMAGE)
//   ItemConvertFailed                      the window or monitor does not exist (any more)
// A platform error (`PlatformError`) stands where a Windows error stands: a 32-bit code and a
// message, with the same debug text form.
#include <cstdint>
#include <string>
#include <string_view>

namespace pelko::engine::capture {

struct PlatformError {
  std::uint32_t code = 0;
  std::string message;
};
// `Error { code: HRESULT(0x80004005), message: "..." }`
std::string debug_text(const PlatformError& e);
// "message (0x80004005)", or the code alone when there is no message.
std::string display_text(const PlatformError& e);
// Codes for failures that have no number of their own: errno values and X protocol
// error codes are carried in the low 16 bits of 0x8007xxxx, as Win32 codes are.
PlatformError platform_error_from_errno(int err, std::string message);
inline constexpr std::uint32_t kGenericFailure = 0x80004005;

// `"text"` with quotes, backslashes and control characters escaped.
std::string quoted_debug_text(std::string_view text);

// A handler's own error: the engine stores, moves and releases it and reads its texts.
struct HandlerError {
  std::string message;  // display text
  std::string debug;    // debug text (what a failed start or stop shows)
  // A plain text error: its debug text is the text in quotes.
  static HandlerError text(std::string message);
};

struct Direct3DError {
  enum class Kind { FeatureLevelNotSatisfied, WindowsError };
  Kind kind = Kind::FeatureLevelNotSatisfied;
  PlatformError windows;  // WindowsError only
};
std::string debug_text(const Direct3DError& e);

struct WindowError {
  enum class Kind { NoActiveWindow, NotFound, FailedToConvertWindowsString, WindowsError };
  Kind kind = Kind::WindowsError;
  std::string name;       // NotFound only
  PlatformError windows;  // WindowsError only
};
std::string debug_text(const WindowError& e);
// "No active window found.", "Failed to find a window with the name: {}", ...
std::string display_text(const WindowError& e);

struct MonitorError {
  enum class Kind {
    MonitorNotFound,
    NameQueryFailed,
    IndexBelowOne,
    InfoQueryFailed,
    SettingsQueryFailed,
    DeviceNameQueryFailed,
    IndexParseFailed,
    StringConversionFailed,
    WindowsError,
  };
  Kind kind = Kind::MonitorNotFound;
  std::string cause;      // IndexParseFailed, StringConversionFailed
  PlatformError windows;  // WindowsError only
};
std::string debug_text(const MonitorError& e);
// "Failed to find the specified monitor.", ...
std::string display_text(const MonitorError& e);

struct CaptureApiError {
  enum class Kind {
    Unsupported,
    CursorConfigUnsupported,
    BorderConfigUnsupported,
    SecondaryWindowsUnsupported,
    MinimumUpdateIntervalUnsupported,
    DirtyRegionUnsupported,
    AlreadyStarted,
    DirectXError,
    WindowError,
    WindowsError,
  };
  Kind kind = Kind::Unsupported;
  Direct3DError direct3d;  // DirectXError only
  WindowError window;      // WindowError only
  PlatformError windows;   // WindowsError only
};
std::string debug_text(const CaptureApiError& e);

// The result of a capture thread and the error of a start.
struct CaptureError {
  enum class Kind {
    FailedToJoinThread,
    FailedToCreateDispatcherQueueController,
    FailedToShutdownDispatcherQueue,
    FailedToSetDispatcherQueueCompletedHandler,
    ItemConvertFailed,
    DirectXError,
    GraphicsCaptureApiError,
    NewHandlerError,
    FrameHandlerError,
  };
  Kind kind = Kind::FailedToJoinThread;
  Direct3DError direct3d;  // DirectXError only
  CaptureApiError api;     // GraphicsCaptureApiError only
  HandlerError handler;    // NewHandlerError, FrameHandlerError
};
std::string debug_text(const CaptureError& e);

struct CaptureControlError {
  enum class Kind { FailedToJoinThread, ThreadHandleIsTaken, FailedToPostThreadMessage, GraphicsCaptureApiError };
  Kind kind = Kind::FailedToJoinThread;
  CaptureError capture;  // GraphicsCaptureApiError only
};
std::string debug_text(const CaptureControlError& e);

// The text a session replies for a failed start: the debug text, except that any text
// containing "FeatureLevelNotSatisfied" becomes the graphics-too-old message.
std::string capture_start_error_message(const CaptureError& e);
inline constexpr std::string_view kGraphicsTooOldMessage =
    "This PC's graphics is too old for screen capture. It needs a GPU that supports DirectX feature level 10 or "
    "newer. Updating your graphics driver may help; running inside a virtual machine or remote desktop can also "
    "cause this.";
// The text a session replies for a failed stop: its debug text.
std::string format_capture_control_error(const CaptureControlError& e);

// Small constructors, for readable call sites and tests.
inline CaptureError capture_error(CaptureError::Kind kind) {
  CaptureError e;
  e.kind = kind;
  return e;
}
inline CaptureApiError api_error(CaptureApiError::Kind kind) {
  CaptureApiError e;
  e.kind = kind;
  return e;
}

}  // namespace pelko::engine::capture
