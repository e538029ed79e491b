// The queries and the listing of the session's backend: X11, or in a Wayland session the
// compositor's outputs and the screen-cast portal.
#include "engine/capture/queries.h"
#include "engine/capture/capture_api.h"
#include "engine/capture/targets.h"

#include "base/desktop_session.h"

namespace pelko::capture {

// Each backend's set, declared from the one list (their headers are theirs alone).
namespace x11 {
#include "engine/capture/backend_queries.h"  // IWYU pragma: keep
}  // namespace x11
#ifdef PELKO_HAVE_PORTAL
namespace portal {
#include "engine/capture/backend_queries.h"  // IWYU pragma: keep
}  // namespace portal
#endif

namespace {

bool wayland() {
#ifdef PELKO_HAVE_PORTAL
  return desktop_session::current() == desktop_session::Kind::Wayland;
#else
  return false;
#endif
}

}  // namespace

#ifdef PELKO_HAVE_PORTAL
#define PELKO_BACKEND_CALL(f, ...) (wayland() ? portal::f(__VA_ARGS__) : x11::f(__VA_ARGS__))
#else
#define PELKO_BACKEND_CALL(f, ...) x11::f(__VA_ARGS__)
#endif

std::expected<std::vector<MonitorHandle>, MonitorError> enumerate_monitors() {
  return PELKO_BACKEND_CALL(enumerate_monitors);
}
// Neither backend has a device number: the display number is the 1-based position.
std::uint64_t display_number(MonitorHandle, std::uint64_t position) { return position; }
std::expected<MonitorHandle, MonitorError> monitor_from_display_number(std::uint64_t n) {
  return PELKO_BACKEND_CALL(monitor_from_display_number, n);
}
std::expected<std::string, MonitorError> monitor_name(MonitorHandle m) { return PELKO_BACKEND_CALL(monitor_name, m); }
std::expected<std::uint32_t, MonitorError> monitor_width(MonitorHandle m) {
  return PELKO_BACKEND_CALL(monitor_width, m);
}
std::expected<std::uint32_t, MonitorError> monitor_height(MonitorHandle m) {
  return PELKO_BACKEND_CALL(monitor_height, m);
}
std::expected<std::uint32_t, MonitorError> monitor_refresh_rate(MonitorHandle m) {
  return PELKO_BACKEND_CALL(monitor_refresh_rate, m);
}
std::optional<std::uint32_t> item_refresh_rate(std::optional<MonitorHandle> monitor) {
  if (!monitor) return std::nullopt;
  auto hz = monitor_refresh_rate(*monitor);
  return hz ? std::optional(*hz) : std::nullopt;
}
std::optional<MonitorHandle> monitor_from_window(WindowHandle w) { return PELKO_BACKEND_CALL(monitor_from_window, w); }
bool is_capturable_window(WindowHandle w) { return PELKO_BACKEND_CALL(is_capturable_window, w); }
std::expected<std::string, WindowError> window_title(WindowHandle w) { return PELKO_BACKEND_CALL(window_title, w); }
std::expected<std::string, WindowError> window_process_name(WindowHandle w) {
  return PELKO_BACKEND_CALL(window_process_name, w);
}
std::expected<std::int32_t, WindowError> window_width(WindowHandle w) { return PELKO_BACKEND_CALL(window_width, w); }
std::expected<std::int32_t, WindowError> window_height(WindowHandle w) { return PELKO_BACKEND_CALL(window_height, w); }
std::expected<std::vector<CaptureTarget>, XFailure> capture_targets() { return PELKO_BACKEND_CALL(capture_targets); }

std::unique_ptr<CaptureBackend> make_session_backend() {
  return wayland() ? make_portal_backend() : make_x11_backend();
}

#ifndef PELKO_HAVE_PORTAL
std::unique_ptr<CaptureBackend> make_portal_backend() { return nullptr; }
#endif

}  // namespace pelko::capture
