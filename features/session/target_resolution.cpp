#include "features/session/target_resolution.h"

#include <fmt/format.h>

#include "engine/capture/queries.h"

namespace pelko::session {

namespace cap = engine::capture;

std::expected<ResolvedTarget, StartError> resolve_capture_target(std::string_view id) {
  auto parsed = parse_target_id(id);
  if (!parsed) return std::unexpected(parsed.error());
  ResolvedTarget t;
  t.kind = parsed->kind;
  if (parsed->kind == TargetKind::Window) {
    const cap::WindowHandle h = parsed->window;
    t.window = h;
    if (!cap::is_capturable_window(h)) return std::unexpected(std::string("that window is no longer available"));
    auto title = cap::window_title(h);
    if (!title) return std::unexpected(title.error());
    t.target_name = *title;
    t.process = cap::window_process_name(h).value_or("");
    auto w = cap::window_width(h);
    if (!w) return std::unexpected(w.error());
    auto hh = cap::window_height(h);
    if (!hh) return std::unexpected(hh.error());
    t.width = static_cast<std::uint32_t>(std::max(0, *w));
    t.height = static_cast<std::uint32_t>(std::max(0, *hh));
    t.refresh_hz = cap::item_refresh_rate(cap::monitor_from_window(h));
    return t;
  }
  t.display = parsed->display;
  auto monitor = cap::monitor_from_display_number(parsed->display);
  if (!monitor) return std::unexpected(monitor.error());
  t.target_name = fmt::format("Screen {}", parsed->display);
  t.process = cap::monitor_name(*monitor).value_or("");
  auto w = cap::monitor_width(*monitor);
  if (!w) return std::unexpected(w.error());
  auto h = cap::monitor_height(*monitor);
  if (!h) return std::unexpected(h.error());
  t.width = *w;
  t.height = *h;
  if (auto r = cap::monitor_refresh_rate(*monitor)) t.refresh_hz = *r;
  return t;
}

std::expected<cap::CaptureItem, StartError> capture_item_for(const ResolvedTarget& target) {
  if (target.kind == TargetKind::Window)
    return cap::CaptureItem{cap::ItemKind::Window, static_cast<std::uint64_t>(target.window)};
  auto monitor = cap::monitor_from_display_number(target.display);
  if (!monitor) return std::unexpected(monitor.error());
  return cap::CaptureItem{cap::ItemKind::Monitor, *monitor};
}

}  // namespace pelko::session
