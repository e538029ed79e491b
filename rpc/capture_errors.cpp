/*
 * Translates the capture engine's error values into the texts the page expects. A failure from the
 * X side is first reduced to a 32-bit code, then written in a debug form for start errors or a
 * display form for window, monitor and target errors. Start and stop errors are nested variant
 * names built with wrap, and a start error is searched once more before it is returned.
 */
#include "rpc/capture_errors.h"

#include "rpc/encoder_errors.h"

#include <fmt/format.h>

#include <cstdint>

namespace pelko::rpc {

namespace {

constexpr std::uint32_t kNumbered = 0x80070000;
constexpr std::uint32_t kUnnumbered = 0x80004005;
constexpr std::uint32_t kBadWindow = 3;  // the X error a bad window id gives

// Error 13 gives 0x8007000D, while zero or a negative number gives 0x80004005. The mask keeps a
// large number out of the upper half: 0x10005 ends as 0x80070005.
std::uint32_t numbered(int n) { return n > 0 ? kNumbered | (static_cast<std::uint32_t>(n) & 0xFFFFu) : kUnnumbered; }

// Calls nest from the outside in: wrap("A", wrap("B", "c")) gives "A(B(c))".
std::string wrap(std::string_view name, const std::string& inner) { return fmt::format("{}({})", name, inner); }

// The 32-bit code the page has always seen for a failure: the X error code or errno in
// the low 16 bits of 0x80070000, 0x80004005 for a failure without a number.
std::uint32_t failure_code(const capture::XFailure& f) {
  using K = capture::XFailure::Kind;
  switch (f.kind) {
    case K::NoServer:
    case K::Request:
    case K::System:
    case K::Desktop: return numbered(f.code);
    // f.code is ignored for this kind; the result is 0x80070003 every time.
    case K::NoSuchWindow: return kNumbered | kBadWindow;
    case K::NoScreen:
    case K::Broken:
    case K::NoProcess: return kUnnumbered;
  }
  return kUnnumbered;
}

// `Error { code: HRESULT(0x80070005), message: "..." }`
std::string failure_debug_text(const capture::XFailure& f) {
  // Doubled braces are fmt's escape for literal ones. The message is quoted here, unlike in
  // failure_display_text.
  return fmt::format("Error {{ code: HRESULT(0x{:08X}), message: {} }}", failure_code(f),
                     capture::quoted_debug_text(capture::describe(f)));
}

// "message (0x80070005)"
std::string failure_display_text(const capture::XFailure& f) {
  return fmt::format("{} (0x{:08X})", capture::describe(f), failure_code(f));
}

// The start failure's debug text.
std::string debug_text(const capture::CaptureError& e) {
  using K = capture::CaptureError::Kind;
  // e.x is read only for NoServer and SetUpFailed, and e.handler only for the two handler errors;
  // the other kinds are fixed names.
  switch (e.kind) {
    case K::ThreadFailed: return "FailedToJoinThread";
    case K::NoServer: return wrap("DirectXError", wrap("WindowsError", failure_debug_text(e.x)));
    // capture_start_error_message searches for the name inside these brackets to choose the
    // graphics-too-old message, so the two spellings must stay equal.
    case K::LacksExtensions: return "DirectXError(FeatureLevelNotSatisfied)";
    case K::NewHandlerError: return wrap("NewHandlerError", handler_error_debug_text(e.handler));
    case K::ItemGone: return "ItemConvertFailed";
    case K::Unsupported: return "GraphicsCaptureApiError(Unsupported)";
    case K::SetUpFailed: return wrap("GraphicsCaptureApiError", wrap("WindowsError", failure_debug_text(e.x)));
    case K::AlreadyStarted: return "GraphicsCaptureApiError(AlreadyStarted)";
    case K::FrameHandlerError: return wrap("FrameHandlerError", handler_error_debug_text(e.handler));
  }
  return {};
}

std::string platform_call_failed(const capture::XFailure& f) {
  return "A Windows API call failed: " + failure_display_text(f);
}

}  // namespace

std::string capture_start_error_message(const capture::CaptureError& e) {
  std::string text = debug_text(e);
  // Anywhere in the text, as a handler's own error could carry it too.
  if (text.find("FeatureLevelNotSatisfied") != std::string::npos) return std::string(kGraphicsTooOldMessage);
  return text;
}

std::string capture_stop_error_message(const capture::CaptureControlError& e) {
  using K = capture::CaptureControlError::Kind;
  switch (e.kind) {
    case K::ThreadFailed: return "FailedToJoinThread";
    case K::AlreadyStopped: return "ThreadHandleIsTaken";
    case K::WakeFailed: return "FailedToPostThreadMessage";
    case K::HandlerFailed:
      // A handler failure has one more layer here than in a start error, where FrameHandlerError
      // is the outermost name.
      return wrap("GraphicsCaptureApiError", wrap("FrameHandlerError", handler_error_debug_text(e.handler)));
  }
  return {};
}

std::string window_error_message(const capture::WindowError& e) {
  switch (e.kind) {
    case capture::WindowError::Kind::NotUtf8: return "Failed to convert a Windows string from UTF-16";
    case capture::WindowError::Kind::X: return platform_call_failed(e.x);
  }
  return {};
}

std::string monitor_error_message(const capture::MonitorError& e) {
  using K = capture::MonitorError::Kind;
  switch (e.kind) {
    case K::NoSuchNumber: return "Failed to find the specified monitor.";
    case K::Gone: return "Failed to get monitor information.";
    case K::NoRefreshRate: return "Failed to get the monitor's display settings.";
    // Only this kind carries an X failure to describe; the others are fixed sentences.
    case K::X: return platform_call_failed(e.x);
  }
  return {};
}

std::string capture_targets_error_message(const capture::XFailure& f) { return platform_call_failed(f); }

}  // namespace pelko::rpc
