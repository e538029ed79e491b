// Display queries and the capture-target listing in a Wayland session: displays are the
// compositor's outputs, numbered by their position in the registry; the handle is the
// output's registry name, which stays the same while the output exists.
#include "engine/capture/portal/portal.h"

#include "base/fs.h"
#include "base/json.h"

#include <fmt/format.h>

#include <fstream>

namespace pelko::capture::portal {

namespace {

MonitorError monitor_error(MonitorError::Kind kind, XFailure x = {}) {
  MonitorError m;
  m.kind = kind;
  m.x = std::move(x);
  return m;
}

// Lists the outputs anew and applies f to the one with this handle, so two queries in a row may
// see different states. An output that has vanished gives Gone, a failed listing gives X with its
// cause. T is named by the caller; f may return a plain T or an expected.
template <class T, class F>
std::expected<T, MonitorError> with_output(MonitorHandle handle, F&& f) {
  auto list = outputs();
  if (!list) return std::unexpected(monitor_error(MonitorError::Kind::X, std::move(list.error())));
  for (const auto& o : *list)
    if (o.global == handle) return f(o);
  return std::unexpected(monitor_error(MonitorError::Kind::Gone));
}

std::string output_name(const Output& o) { return o.description.empty() ? o.name : o.description; }

WindowError no_window() {
  WindowError w;
  w.kind = WindowError::Kind::X;
  w.x = XFailure{.kind = XFailure::Kind::NoSuchWindow};
  return w;
}

}  // namespace

// Keeps the order of outputs(), on which the display numbers rest.
std::expected<std::vector<MonitorHandle>, MonitorError> enumerate_monitors() {
  auto list = outputs();
  if (!list) return std::unexpected(monitor_error(MonitorError::Kind::X, std::move(list.error())));
  std::vector<MonitorHandle> out;
  for (const auto& o : *list) out.push_back(o.global);
  return out;
}

std::expected<MonitorHandle, MonitorError> monitor_from_display_number(std::uint64_t n) {
  auto handles = enumerate_monitors();
  if (!handles) return std::unexpected(std::move(handles.error()));
  // Zero is refused first because n - 1 would wrap. With three outputs, 3 gives the element at
  // index 2 and 4 gives NoSuchNumber.
  if (n == 0 || n > handles->size()) return std::unexpected(monitor_error(MonitorError::Kind::NoSuchNumber));
  return (*handles)[n - 1];
}

std::expected<std::string, MonitorError> monitor_name(MonitorHandle monitor) {
  return with_output<std::string>(monitor, [](const Output& o) { return output_name(o); });
}

// A negative size is raised to 0 before the cast, which would otherwise turn -1 into 4294967295.
std::expected<std::uint32_t, MonitorError> monitor_width(MonitorHandle monitor) {
  return with_output<std::uint32_t>(monitor,
                                    [](const Output& o) { return static_cast<std::uint32_t>(std::max(o.width, 0)); });
}

std::expected<std::uint32_t, MonitorError> monitor_height(MonitorHandle monitor) {
  return with_output<std::uint32_t>(monitor,
                                    [](const Output& o) { return static_cast<std::uint32_t>(std::max(o.height, 0)); });
}

std::expected<std::uint32_t, MonitorError> monitor_refresh_rate(MonitorHandle monitor) {
  return with_output<std::uint32_t>(monitor, [](const Output& o) -> std::expected<std::uint32_t, MonitorError> {
    if (o.refresh_mhz == 0) return std::unexpected(monitor_error(MonitorError::Kind::NoRefreshRate));
    // Millihertz to whole hertz, rounding down: 60000 gives 60, 59940 gives 59.
    return o.refresh_mhz / 1000;
  });
}

// Wayland tells no client about other programs' windows: a window is chosen in the
// portal's own dialog at its first start and restored from the portal's token after
// that. So the listing offers window "slots" when the portal casts windows: one for each
// window chosen before (its token kept under "window:N") and one for a new choice. A
// slot's size is the first output's, the nearest the program can know before the cast.
namespace {

// The lowest number without a stored token, found by reading the token file once per step. With
// tokens for 1 and 2 it returns 3; with tokens for 1 and 3 it stops at the gap and returns 2.
std::uint64_t next_window_slot() {
  RestoreTokens tokens(RestoreTokens::default_path());
  std::uint64_t n = 1;
  while (tokens.get(fmt::format("window:{}", n))) ++n;
  return n;
}

// A portal that cannot be asked counts as offering no windows.
bool windows_offered() {
  auto types = available_source_types();
  return types && (*types & 2u);
}

// Stands in for the size of a window. Having no output at all is reported as NoSuchWindow, so
// callers can read the result without checking for an empty list.
std::expected<Output, WindowError> first_output() {
  auto list = outputs();
  if (!list) {
    WindowError w;
    w.kind = WindowError::Kind::X;
    w.x = std::move(list.error());
    return std::unexpected(std::move(w));
  }
  if (list->empty()) return std::unexpected(no_window());
  return list->front();
}

}  // namespace

// Which monitor a window is on cannot be known here, so the answer is none for every handle.
std::optional<MonitorHandle> monitor_from_window(WindowHandle) { return std::nullopt; }
bool is_capturable_window(WindowHandle window) {
  // The lower bound comes first, since a negative handle would become a huge number in the
  // unsigned cast. The free slot itself counts as capturable, because starting it is how a new
  // window gets chosen.
  return window >= 1 && static_cast<std::uint64_t>(window) <= next_window_slot() && windows_offered();
}
std::expected<std::string, WindowError> window_title(WindowHandle window) { return fmt::format("Window {}", window); }
// An empty name rather than an error: window_target() drops windows whose process is an error.
std::expected<std::string, WindowError> window_process_name(WindowHandle) { return std::string(); }
std::expected<std::int32_t, WindowError> window_width(WindowHandle) {
  auto o = first_output();
  if (!o) return std::unexpected(std::move(o.error()));
  return o->width;
}
std::expected<std::int32_t, WindowError> window_height(WindowHandle) {
  auto o = first_output();
  if (!o) return std::unexpected(std::move(o.error()));
  return o->height;
}

std::expected<std::vector<CaptureTarget>, XFailure> capture_targets() {
  auto list = outputs();
  if (!list) return std::unexpected(std::move(list.error()));
  std::vector<MonitorFacts> monitors;
  // The first output at the origin wins, so mirrored outputs sharing 0,0 still give one primary.
  std::optional<MonitorHandle> primary;
  for (const auto& o : *list) {
    MonitorFacts f;
    f.handle = o.global;
    f.name = output_name(o);
    f.width = static_cast<std::uint32_t>(std::max(o.width, 0));
    f.height = static_cast<std::uint32_t>(std::max(o.height, 0));
    if (o.refresh_mhz)
      f.refresh_hz = o.refresh_mhz / 1000;
    else
      f.refresh_hz = std::unexpected(monitor_error(MonitorError::Kind::NoRefreshRate));
    // The output at the origin of the layout stands as the primary one.
    if (!primary && o.x == 0 && o.y == 0) primary = o.global;
    monitors.push_back(std::move(f));
  }
  auto targets = display_targets(monitors, primary);
  // The check for an empty list also guards the front() calls below.
  if (!windows_offered() || list->empty()) return targets;
  std::vector<WindowFacts> windows;
  // Includes the free slot: two stored tokens give 3, listed as windows 1 to 3.
  const std::uint64_t slots = next_window_slot();
  for (std::uint64_t n = 1; n <= slots; ++n) {
    WindowFacts f;
    f.handle = static_cast<WindowHandle>(n);
    f.capturable = true;
    f.title = fmt::format("Window {}", n);
    f.process = std::string();
    f.width = list->front().width;
    f.height = list->front().height;
    windows.push_back(std::move(f));
  }
  // No foreground window is known, and all slots have the same size, so the stable sort leaves
  // them in number order.
  auto window_list = window_targets(windows, std::nullopt);
  targets.insert(targets.end(), window_list.begin(), window_list.end());
  return targets;
}

// Without a configuration folder the path is empty; get() then finds nothing and put() does
// nothing.
std::optional<std::filesystem::path> RestoreTokens::default_path() {
  auto config = fs::config_home();
  if (!config) return std::nullopt;
  return *config / "Pelko Clips" / "screencast-tokens.json";
}

std::optional<std::string> RestoreTokens::get(const std::string& target_id) const {
  if (!path_) return std::nullopt;
  std::ifstream in(*path_);
  if (!in) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value, which fails the object test
  // below. A missing file, a broken one and an absent entry thus all read as no token.
  auto doc = json::Json::parse(in, nullptr, false);
  if (!doc.is_object() || !doc.contains(target_id) || !doc[target_id].is_string()) return std::nullopt;
  return doc[target_id].get<std::string>();
}

// Reads the whole document, changes one entry and writes it all back, so the tokens of other
// targets survive.
void RestoreTokens::put(const std::string& target_id, const std::string& token) const {
  if (!path_) return;
  json::Json doc = json::Json::object();
  {
    std::ifstream in(*path_);
    if (in) doc = json::Json::parse(in, nullptr, false);
    // Unreadable or non-object content is replaced by an empty object; the next write then holds
    // just this change.
    if (!doc.is_object()) doc = json::Json::object();
  }
  if (token.empty())
    doc.erase(target_id);
  else
    doc[target_id] = token;
  std::error_code ec;
  // Errors here and in the write are dropped: a token that cannot be saved does not fail the
  // caller.
  std::filesystem::create_directories(path_->parent_path(), ec);
  (void)fs::write_file_atomic(*path_, doc.dump(2) + "\n");
}

}  // namespace pelko::capture::portal
