#pragma once
// Stateless display and window queries over the X server named by $DISPLAY.
//
// Each call opens its own short-lived xcb connection (never the GTK one) and asks the
// server afresh; nothing is cached. Safe from any thread; the sessions call them on the
// main thread while resolving a target id.
//
// Displays are RandR monitors: the display number is the monitor's 1-based position in
// the server's monitor list; the handle is the monitor's name atom, which stays the same
// while the monitor exists. Windows are top-level client windows; the handle is the XID.
#include "engine/capture/errors.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pelko::engine::capture {

using MonitorHandle = std::uint32_t;
using WindowHandle = std::int64_t;

std::expected<std::vector<MonitorHandle>, MonitorError> enumerate_monitors();
// X has no device number: the display number is the 1-based position.
std::uint64_t display_number(MonitorHandle monitor, std::uint64_t position);
// NoSuchNumber when no monitor has number n.
std::expected<MonitorHandle, MonitorError> monitor_from_display_number(std::uint64_t n);
// The EDID monitor name, else the RandR output name, else the monitor's own name.
std::expected<std::string, MonitorError> monitor_name(MonitorHandle monitor);
std::expected<std::uint32_t, MonitorError> monitor_width(MonitorHandle monitor);
std::expected<std::uint32_t, MonitorError> monitor_height(MonitorHandle monitor);
// The CRTC mode's rate, truncated to whole Hz; NoRefreshRate when unknown.
std::expected<std::uint32_t, MonitorError> monitor_refresh_rate(MonitorHandle monitor);
std::optional<std::uint32_t> item_refresh_rate(std::optional<MonitorHandle> monitor);
// The monitor that holds most of the window, or none when it is on no monitor.
std::optional<MonitorHandle> monitor_from_window(WindowHandle window);

// Viewable, not of this process, its geometry readable, not override-redirect and not a
// utility/toolbar/menu/dock/desktop/splash/tooltip/notification-type window.
bool is_capturable_window(WindowHandle window);
// _NET_WM_NAME (UTF-8), else WM_NAME; untrimmed; missing gives "".
std::expected<std::string, WindowError> window_title(WindowHandle window);
// The file name of /proc/<pid>/exe, the pid from _NET_WM_PID, else from X-Resource.
std::expected<std::string, WindowError> window_process_name(WindowHandle window);
std::expected<std::int32_t, WindowError> window_width(WindowHandle window);
std::expected<std::int32_t, WindowError> window_height(WindowHandle window);

}  // namespace pelko::engine::capture
