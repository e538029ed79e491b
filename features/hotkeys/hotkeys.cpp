#include "features/hotkeys/hotkeys.h"

#include <vector>

#include "base/log.h"

namespace pelko::hotkeys {
namespace {

bool is_blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

// Parses the combination as stored and registers it; a blank one binds nothing.
std::expected<void, std::string> bind_callback(ShortcutFacility& facility, const std::string& combo,
                                               ShortcutCallback callback) {
  if (is_blank(combo)) return {};
  auto shortcut = parse_shortcut(combo);
  if (!shortcut) return std::unexpected(combo + ": " + shortcut.error());
  if (auto r = facility.register_shortcut(*shortcut, std::move(callback)); !r)
    return std::unexpected(combo + ": " + r.error());
  return {};
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

}  // namespace

HotkeyBinder::HotkeyBinder(SaveClipAction save_clip, std::unique_ptr<ShortcutFacility> facility)
    : save_clip_(std::move(save_clip)), facility_(std::move(facility)) {}

ShortcutFacility& HotkeyBinder::facility() {
  if (!facility_) facility_ = make_x11_shortcut_facility();
  return *facility_;
}

std::expected<void, std::string> bind_event_hotkey(ShortcutFacility& facility, const host::AppHandle& app,
                                                   const std::string& combo, std::string_view event) {
  return bind_callback(facility, combo, [app, name = std::string(event)](const Shortcut&, KeyState state) {
    on_event_hotkey(app, name, state);
  });
}

std::expected<void, std::string> HotkeyBinder::bind(const host::AppHandle& app, const settings::Settings& saved) {
  ShortcutFacility& f = facility();
  // Without a display this fails like every registration below, which reports it.
  (void)f.unregister_all();
  std::vector<std::string> errors;
  auto note = [&](std::expected<void, std::string> r) {
    if (!r) errors.push_back(std::move(r.error()));
  };
  note(bind_event_hotkey(f, app, saved.record_hotkey, kToggleRecordEvent));
  note(bind_event_hotkey(f, app, saved.toggle_buffer_hotkey, kToggleBufferEvent));
  note(bind_callback(f, saved.save_clip_hotkey,
                     [this, app](const Shortcut&, KeyState state) { on_save_clip_hotkey(app, state); }));
  note(bind_callback(f, saved.show_hotkey, [app](const Shortcut&, KeyState state) { on_show_hotkey(app, state); }));
  if (!errors.empty()) return std::unexpected(join(errors, "; "));
  log::info(log::kHotkeysTarget, "hotkeys bound: record={} show={} save-clip={} toggle-buffer={}", saved.record_hotkey,
            saved.show_hotkey, saved.save_clip_hotkey, saved.toggle_buffer_hotkey);
  return {};
}

std::expected<void, std::string> HotkeyBinder::validate(const host::AppHandle& app, const std::string& combo,
                                                        const settings::Settings& saved) {
  if (is_blank(combo)) return std::unexpected(std::string("that is not a usable shortcut"));
  ShortcutFacility& f = facility();
  // Without a display every combination would read as taken; say why instead.
  if (auto why = f.unavailable()) return std::unexpected(*why);
  // Our own current bindings must not count as taken. The facility is available, so
  // a failure here is a lost connection, which the trial below reports as taken.
  (void)f.unregister_all();
  std::expected<void, std::string> result;
  const std::string taken = combo + " is already taken by another app";
  if (auto shortcut = parse_shortcut(combo); !shortcut) {
    result = std::unexpected(taken);
  } else {
    if (!f.register_shortcut(*shortcut, {})) result = std::unexpected(taken);
    // Fails only when the trial was refused (nothing is held) or the connection is gone.
    (void)f.unregister(*shortcut);
  }
  // The reply is about the trial combination; a saved one that no longer binds is
  // otherwise lost, so the log says so.
  if (auto rebound = bind(app, saved); !rebound)
    log::warn(log::kHotkeysTarget, "hotkeys after the trial of {}: {}", combo, rebound.error());
  return result;
}

void on_event_hotkey(const host::AppHandle& app, std::string_view event, KeyState state) {
  if (state != KeyState::Pressed) return;
  host::emit_null_event(app, event);
}

void HotkeyBinder::on_save_clip_hotkey(const host::AppHandle& app, KeyState state) {
  if (state != KeyState::Pressed) return;
  std::expected<void, std::string> result =
      save_clip_ ? save_clip_() : std::unexpected(std::string("the replay buffer is not running"));
  emit_saved_clip_event(app, result ? std::nullopt : std::optional<std::string>(result.error()));
}

void on_show_hotkey(const host::AppHandle& app, KeyState state) {
  if (state != KeyState::Pressed) return;
  if (app.show_main_window) app.show_main_window();
}

void emit_saved_clip_event(const host::AppHandle& app, const std::optional<std::string>& refusal) {
  if (!app.events) return;
  // Refused only for an invalid name, and this one is fixed.
  (void)app.events->emit(kSavedClipEvent, refusal ? json::Json(*refusal) : json::Json(nullptr));
}

}  // namespace pelko::hotkeys
