#include "engine/capture/errors.h"

#include <fmt/format.h>

namespace pelko::engine::capture {

namespace {

std::string wrap(std::string_view name, const std::string& inner) { return fmt::format("{}({})", name, inner); }

}  // namespace

std::string debug_text(const PlatformError& e) {
  return fmt::format("Error {{ code: HRESULT(0x{:08X}), message: {} }}", e.code, quoted_debug_text(e.message));
}

std::string display_text(const PlatformError& e) {
  if (e.message.empty()) return fmt::format("0x{:08X}", e.code);
  return fmt::format("{} (0x{:08X})", e.message, e.code);
}

PlatformError platform_error_from_errno(int err, std::string message) {
  std::uint32_t code = err > 0 ? (0x80070000u | (static_cast<std::uint32_t>(err) & 0xFFFFu)) : kGenericFailure;
  return PlatformError{code, std::move(message)};
}

std::string quoted_debug_text(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

HandlerError HandlerError::text(std::string message) {
  HandlerError e;
  e.debug = quoted_debug_text(message);
  e.message = std::move(message);
  return e;
}

std::string debug_text(const Direct3DError& e) {
  if (e.kind == Direct3DError::Kind::FeatureLevelNotSatisfied) return "FeatureLevelNotSatisfied";
  return wrap("WindowsError", debug_text(e.windows));
}

std::string debug_text(const WindowError& e) {
  switch (e.kind) {
    case WindowError::Kind::NoActiveWindow: return "NoActiveWindow";
    case WindowError::Kind::NotFound: return wrap("NotFound", quoted_debug_text(e.name));
    case WindowError::Kind::FailedToConvertWindowsString: return "FailedToConvertWindowsString";
    case WindowError::Kind::WindowsError: return wrap("WindowsError", debug_text(e.windows));
  }
  return {};
}

std::string display_text(const WindowError& e) {
  switch (e.kind) {
    case WindowError::Kind::NoActiveWindow: return "No active window found.";
    case WindowError::Kind::NotFound: return "Failed to find a window with the name: " + e.name;
    case WindowError::Kind::FailedToConvertWindowsString: return "Failed to convert a Windows string from UTF-16";
    case WindowError::Kind::WindowsError: return "A Windows API call failed: " + display_text(e.windows);
  }
  return {};
}

namespace {

struct MonitorText {
  const char* name;
  const char* text;
};

MonitorText monitor_text(MonitorError::Kind kind) {
  using K = MonitorError::Kind;
  switch (kind) {
    case K::MonitorNotFound: return {"MonitorNotFound", "Failed to find the specified monitor."};
    case K::NameQueryFailed: return {"NameQueryFailed", "Failed to get the monitor's name."};
    case K::IndexBelowOne: return {"IndexBelowOne", "The monitor index must be greater than zero."};
    case K::InfoQueryFailed: return {"InfoQueryFailed", "Failed to get monitor information."};
    case K::SettingsQueryFailed: return {"SettingsQueryFailed", "Failed to get the monitor's display settings."};
    case K::DeviceNameQueryFailed: return {"DeviceNameQueryFailed", "Failed to get the monitor's device name."};
    case K::IndexParseFailed: return {"IndexParseFailed", "Failed to parse the monitor index: "};
    case K::StringConversionFailed: return {"StringConversionFailed", "Failed to convert a Windows string: "};
    case K::WindowsError: return {"WindowsError", "A Windows API call failed: "};
  }
  return {"", ""};
}

}  // namespace

std::string debug_text(const MonitorError& e) {
  auto t = monitor_text(e.kind);
  switch (e.kind) {
    case MonitorError::Kind::IndexParseFailed:
    case MonitorError::Kind::StringConversionFailed: return wrap(t.name, quoted_debug_text(e.cause));
    case MonitorError::Kind::WindowsError: return wrap(t.name, debug_text(e.windows));
    default: return t.name;
  }
}

std::string display_text(const MonitorError& e) {
  auto t = monitor_text(e.kind);
  switch (e.kind) {
    case MonitorError::Kind::IndexParseFailed:
    case MonitorError::Kind::StringConversionFailed: return t.text + e.cause;
    case MonitorError::Kind::WindowsError: return t.text + display_text(e.windows);
    default: return t.text;
  }
}

std::string debug_text(const CaptureApiError& e) {
  using K = CaptureApiError::Kind;
  switch (e.kind) {
    case K::Unsupported: return "Unsupported";
    case K::CursorConfigUnsupported: return "CursorConfigUnsupported";
    case K::BorderConfigUnsupported: return "BorderConfigUnsupported";
    case K::SecondaryWindowsUnsupported: return "SecondaryWindowsUnsupported";
    case K::MinimumUpdateIntervalUnsupported: return "MinimumUpdateIntervalUnsupported";
    case K::DirtyRegionUnsupported: return "DirtyRegionUnsupported";
    case K::AlreadyStarted: return "AlreadyStarted";
    case K::DirectXError: return wrap("DirectXError", debug_text(e.direct3d));
    case K::WindowError: return wrap("WindowError", debug_text(e.window));
    case K::WindowsError: return wrap("WindowsError", debug_text(e.windows));
  }
  return {};
}

std::string debug_text(const CaptureError& e) {
  using K = CaptureError::Kind;
  switch (e.kind) {
    case K::FailedToJoinThread: return "FailedToJoinThread";
    case K::FailedToCreateDispatcherQueueController: return "FailedToCreateDispatcherQueueController";
    case K::FailedToShutdownDispatcherQueue: return "FailedToShutdownDispatcherQueue";
    case K::FailedToSetDispatcherQueueCompletedHandler: return "FailedToSetDispatcherQueueCompletedHandler";
    case K::ItemConvertFailed: return "ItemConvertFailed";
    case K::DirectXError: return wrap("DirectXError", debug_text(e.direct3d));
    case K::GraphicsCaptureApiError: return wrap("GraphicsCaptureApiError", debug_text(e.api));
    case K::NewHandlerError: return wrap("NewHandlerError", e.handler.debug);
    case K::FrameHandlerError: return wrap("FrameHandlerError", e.handler.debug);
  }
  return {};
}

std::string debug_text(const CaptureControlError& e) {
  using K = CaptureControlError::Kind;
  switch (e.kind) {
    case K::FailedToJoinThread: return "FailedToJoinThread";
    case K::ThreadHandleIsTaken: return "ThreadHandleIsTaken";
    case K::FailedToPostThreadMessage: return "FailedToPostThreadMessage";
    case K::GraphicsCaptureApiError: return wrap("GraphicsCaptureApiError", debug_text(e.capture));
  }
  return {};
}

std::string capture_start_error_message(const CaptureError& e) {
  std::string text = debug_text(e);
  if (text.find("FeatureLevelNotSatisfied") != std::string::npos) return std::string(kGraphicsTooOldMessage);
  return text;
}

std::string format_capture_control_error(const CaptureControlError& e) { return debug_text(e); }

}  // namespace pelko::engine::capture
