#pragma once
// The capture-target listing: what the page can capture, displays first, then windows.
//
// The rules work on plain facts (MonitorFacts, WindowFacts), so they are tested without a
// server; capture_targets() gathers the facts from the server and applies them.
#include "engine/capture/errors.h"
#include "engine/capture/frame_handler.h"
#include "engine/capture/queries.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::capture {

struct CaptureTarget {
  std::string id;      // "display:N" or "window:XID"
  std::string name;    // "Screen N" or the window title (untrimmed)
  std::string detail;  // monitor name, else friendly name, else "Display"; or the executable name
  std::optional<std::uint32_t> refresh_hz;
  std::int32_t width = 0;
  std::int32_t height = 0;
  ItemKind kind = ItemKind::Monitor;
  bool primary = false;
  bool foreground = false;
};

// One enumerated monitor, in enumeration order.
struct MonitorFacts {
  MonitorHandle handle = 0;
  std::expected<std::string, MonitorError> name = std::unexpected(MonitorError{});
  std::optional<std::string> friendly_name;
  std::expected<std::uint32_t, MonitorError> width = std::unexpected(MonitorError{});
  std::expected<std::uint32_t, MonitorError> height = std::unexpected(MonitorError{});
  std::expected<std::uint32_t, MonitorError> refresh_hz = std::unexpected(MonitorError{});
};

// One candidate window, topmost first.
struct WindowFacts {
  WindowHandle handle = 0;
  bool capturable = false;
  std::expected<std::string, WindowError> title = std::unexpected(WindowError{});
  std::expected<std::string, WindowError> process = std::unexpected(WindowError{});
  std::expected<std::int32_t, WindowError> width = std::unexpected(WindowError{});
  std::expected<std::int32_t, WindowError> height = std::unexpected(WindowError{});
};

// The program's own executable, whose windows are never offered (any ASCII case).
inline constexpr std::string_view kOwnExecutableName = "pelko-clips";
bool is_own_executable(std::string_view name);

std::vector<CaptureTarget> display_targets(const std::vector<MonitorFacts>& monitors,
                                           std::optional<MonitorHandle> primary);
std::vector<CaptureTarget> window_targets(const std::vector<WindowFacts>& windows,
                                          std::optional<WindowHandle> foreground);
// Stable: primary first, then by id text in byte order ("display:10" before "display:2").
void sort_display_targets(std::vector<CaptureTarget>& targets);
// Stable: foreground first, then larger area first.
void sort_window_targets(std::vector<CaptureTarget>& targets);

// capture_targets() (queries.h) gives the whole listing.

}  // namespace pelko::capture
