/*
 * Turns raw facts about monitors and windows into the sorted list of capture targets a user can
 * pick from. Monitors without a usable size and windows that fail a rule are left out, not
 * reported as errors. The ids made here, "display:N" and "window:N", carry the display number or
 * the window handle. Each builder sorts its own list before returning it, so a caller can join the
 * two without sorting again.
 */
#include "engine/capture/targets.h"

#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace pelko::capture {

namespace {

constexpr std::array<std::string_view, 3> kExcludedTitles = {"Setup", "Program Manager", "Windows Input Experience"};

// The first rule a window fails, or a target.
std::optional<CaptureTarget> window_target(const WindowFacts& w, std::optional<WindowHandle> foreground) {
  // Comes first because the later rules dereference these values.
  if (!w.capturable || !w.title || !w.process || !w.width || !w.height) return std::nullopt;
  if (is_own_executable(*w.process)) return std::nullopt;
  if (text::is_blank(*w.title)) return std::nullopt;
  if (*w.width < 320 || *w.height < 240) return std::nullopt;
  // An exact match, case included, on the whole title.
  if (std::find(kExcludedTitles.begin(), kExcludedTitles.end(), *w.title) != kExcludedTitles.end()) return std::nullopt;
  CaptureTarget t;
  t.id = fmt::format("window:{}", w.handle);
  t.name = *w.title;
  t.detail = *w.process;
  t.width = *w.width;
  t.height = *w.height;
  t.kind = ItemKind::Window;
  t.foreground = foreground && *foreground == w.handle;
  return t;
}

}  // namespace

bool is_own_executable(std::string_view name) { return text::ascii_equal_ignoring_case(name, kOwnExecutableName); }

std::vector<CaptureTarget> display_targets(const std::vector<MonitorFacts>& monitors,
                                           std::optional<MonitorHandle> primary) {
  std::vector<CaptureTarget> out;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    // Numbered from the input position before anything is skipped, so numbers keep matching the
    // monitor list: if the second of three has no size, the ids are display:1 and display:3.
    std::uint64_t n = display_number(m.handle, i + 1);
    std::uint32_t width = m.width.value_or(0), height = m.height.value_or(0);
    if (width == 0 || height == 0) continue;
    CaptureTarget t;
    t.id = fmt::format("display:{}", n);
    t.name = fmt::format("Screen {}", n);
    t.detail = m.name ? *m.name : m.friendly_name ? *m.friendly_name : std::string("Display");
    // An unknown rate leaves the target's default and does not drop the monitor.
    if (m.refresh_hz) t.refresh_hz = *m.refresh_hz;
    t.width = static_cast<std::int32_t>(width);
    t.height = static_cast<std::int32_t>(height);
    t.kind = ItemKind::Monitor;
    t.primary = primary && *primary == m.handle;
    out.push_back(std::move(t));
  }
  sort_display_targets(out);
  return out;
}

std::vector<CaptureTarget> window_targets(const std::vector<WindowFacts>& windows,
                                          std::optional<WindowHandle> foreground) {
  std::vector<CaptureTarget> out;
  for (const auto& w : windows)
    if (auto t = window_target(w, foreground)) out.push_back(std::move(*t));
  sort_window_targets(out);
  return out;
}

void sort_display_targets(std::vector<CaptureTarget>& targets) {
  std::stable_sort(targets.begin(), targets.end(), [](const CaptureTarget& a, const CaptureTarget& b) {
    if (a.primary != b.primary) return a.primary;
    return a.id < b.id;
  });
}

void sort_window_targets(std::vector<CaptureTarget>& targets) {
  std::stable_sort(targets.begin(), targets.end(), [](const CaptureTarget& a, const CaptureTarget& b) {
    if (a.foreground != b.foreground) return a.foreground;
    // Larger area first, computed in 64 bits because a product such as 70000 x 70000 exceeds 32
    // bits. Equal areas keep their incoming order.
    return static_cast<std::int64_t>(a.width) * a.height > static_cast<std::int64_t>(b.width) * b.height;
  });
}

}  // namespace pelko::capture
