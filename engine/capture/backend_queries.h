// The display and window queries and the listing, as each backend provides them:
// included inside a backend's namespace (x11::, portal::), so the declarations of the
// backends cannot drift apart. queries.cpp and targets' capture_targets() pick the
// session's backend (base/desktop_session.h) and call these.
// No include guard: included once per backend namespace.
std::expected<std::vector<MonitorHandle>, MonitorError> enumerate_monitors();
std::expected<MonitorHandle, MonitorError> monitor_from_display_number(std::uint64_t n);
std::expected<std::string, MonitorError> monitor_name(MonitorHandle monitor);
std::expected<std::uint32_t, MonitorError> monitor_width(MonitorHandle monitor);
std::expected<std::uint32_t, MonitorError> monitor_height(MonitorHandle monitor);
std::expected<std::uint32_t, MonitorError> monitor_refresh_rate(MonitorHandle monitor);
std::optional<MonitorHandle> monitor_from_window(WindowHandle window);
bool is_capturable_window(WindowHandle window);
std::expected<std::string, WindowError> window_title(WindowHandle window);
std::expected<std::string, WindowError> window_process_name(WindowHandle window);
std::expected<std::int32_t, WindowError> window_width(WindowHandle window);
std::expected<std::int32_t, WindowError> window_height(WindowHandle window);
std::expected<std::vector<CaptureTarget>, XFailure> capture_targets();
