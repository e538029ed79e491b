/*
 * Turns a target id into the facts a session needs at start, and a resolved target into the item
 * the capture engine takes. Windows and displays follow separate paths. On both, a name or size
 * that cannot be had ends the lookup with an error, while a missing process name just becomes
 * empty text.
 */
#include "features/session/target_resolution.h"

#include <fmt/format.h>

#include "engine/capture/queries.h"

namespace pelko::session {

std::expected<ResolvedTarget, StartError> resolve_capture_target(std::string_view id) {
  auto parsed = parse_target_id(id);
  if (!parsed) return std::unexpected(parsed.error());
  ResolvedTarget t;
  t.kind = parsed->kind;
  if (parsed->kind == TargetKind::Window) {
    const capture::WindowHandle h = parsed->window;
    t.window = h;
    // Asked first, so that a window already closed gives this plain message instead of an engine
    // error from the title or size queries.
    if (!capture::is_capturable_window(h)) return std::unexpected(std::string("that window is no longer available"));
    auto title = capture::window_title(h);
    if (!title) return std::unexpected(title.error());
    t.target_name = *title;
    t.process = capture::window_process_name(h).value_or("");
    auto w = capture::window_width(h);
    if (!w) return std::unexpected(w.error());
    auto hh = capture::window_height(h);
    if (!hh) return std::unexpected(hh.error());
    // Clamped before the cast: a width of -1 would otherwise become 4294967295.
    t.width = static_cast<std::uint32_t>(std::max(0, *w));
    t.height = static_cast<std::uint32_t>(std::max(0, *hh));
    t.refresh_hz = capture::item_refresh_rate(capture::monitor_from_window(h));
    return t;
  }
  t.display = parsed->display;
  auto monitor = capture::monitor_from_display_number(parsed->display);
  if (!monitor) return std::unexpected(monitor.error());
  t.target_name = fmt::format("Screen {}", parsed->display);
  t.process = capture::monitor_name(*monitor).value_or("");
  auto w = capture::monitor_width(*monitor);
  if (!w) return std::unexpected(w.error());
  auto h = capture::monitor_height(*monitor);
  if (!h) return std::unexpected(h.error());
  t.width = *w;
  t.height = *h;
  // A display whose rate cannot be read still resolves, with refresh_hz left empty.
  if (auto r = capture::monitor_refresh_rate(*monitor)) t.refresh_hz = *r;
  return t;
}

std::expected<capture::CaptureItem, StartError> capture_item_for(const ResolvedTarget& target) {
  if (target.kind == TargetKind::Window)
    return capture::CaptureItem{capture::ItemKind::Window, static_cast<std::uint64_t>(target.window)};
  // The target holds the display's number, not its monitor, so this lookup can fail even though
  // resolving succeeded.
  auto monitor = capture::monitor_from_display_number(target.display);
  if (!monitor) return std::unexpected(monitor.error());
  return capture::CaptureItem{capture::ItemKind::Monitor, *monitor};
}

}  // namespace pelko::session
