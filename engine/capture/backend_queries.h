// The display and window queries and the listing: the one list of declarations, included
// by queries.h for the session (queries.cpp picks the session's backend, see
// base/desktop_session.h) and inside each backend's namespace (x11::, portal::), so the
// declarations cannot drift apart.
// No include guard: included once per namespace.
std::expected<std::vector<MonitorHandle>, MonitorError> enumerate_monitors();
// NoSuchNumber when no monitor has number n.
std::expected<MonitorHandle, MonitorError> monitor_from_display_number(std::uint64_t n);
// X11: the EDID monitor name, else the RandR output name, else the monitor's own name.
std::expected<std::string, MonitorError> monitor_name(MonitorHandle monitor);
std::expected<std::uint32_t, MonitorError> monitor_width(MonitorHandle monitor);
std::expected<std::uint32_t, MonitorError> monitor_height(MonitorHandle monitor);
// Truncated to whole Hz (X11: the CRTC mode's rate); NoRefreshRate when unknown.
std::expected<std::uint32_t, MonitorError> monitor_refresh_rate(MonitorHandle monitor);
// The monitor that holds most of the window, or none when it is on no monitor.
std::optional<MonitorHandle> monitor_from_window(WindowHandle window);
// X11: viewable, not of this process, its geometry readable, not override-redirect and
// not a utility/toolbar/menu/dock/desktop/splash/tooltip/notification-type window.
bool is_capturable_window(WindowHandle window);
// X11: _NET_WM_NAME (UTF-8), else WM_NAME; untrimmed; missing gives "".
std::expected<std::string, WindowError> window_title(WindowHandle window);
// X11: the file name of /proc/<pid>/exe, the pid from _NET_WM_PID, else from X-Resource.
std::expected<std::string, WindowError> window_process_name(WindowHandle window);
std::expected<std::int32_t, WindowError> window_width(WindowHandle window);
std::expected<std::int32_t, WindowError> window_height(WindowHandle window);
// The whole listing (targets.h), or why the server could not be asked.
std::expected<std::vector<CaptureTarget>, XFailure> capture_targets();
