#include "features/hotkeys/hotkeys.h"

#include <mutex>
#include <vector>

#include "base/log.h"

namespace pelko::hotkeys {
namespace {

std::unique_ptr<ShortcutFacility>& facility_slot() {
  static std::unique_ptr<ShortcutFacility> facility;
  return facility;
}

std::mutex handler_lock;
SaveClipHandler save_clip_handler;

bool is_blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

std::expected<void, std::string> request_save() {
  SaveClipHandler handler;
  {
    std::lock_guard lock(handler_lock);
    handler = save_clip_handler;
  }
  if (!handler) return std::unexpected(std::string("the replay buffer is not running"));
  return handler();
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

ShortcutFacility& shortcut_facility() {
  auto& slot = facility_slot();
  if (!slot) slot = make_x11_shortcut_facility();
  return *slot;
}

void use_shortcut_facility(std::unique_ptr<ShortcutFacility> facility) {
  auto& slot = facility_slot();
  if (slot) (void)slot->unregister_all();
  slot = std::move(facility);
}

void set_save_clip_handler(SaveClipHandler handler) {
  std::lock_guard lock(handler_lock);
  save_clip_handler = std::move(handler);
}

std::expected<void, std::string> bind_event_hotkey(ShortcutFacility& facility, const host::AppHandle& app,
                                                   const std::string& combo, std::string_view event) {
  return bind_callback(facility, combo, [app, name = std::string(event)](const Shortcut&, KeyState state) {
    on_event_hotkey(app, name, state);
  });
}

std::expected<void, std::string> bind_hotkeys(ShortcutFacility& facility, const host::AppHandle& app,
                                              const settings::Settings& saved) {
  (void)facility.unregister_all();
  std::vector<std::string> errors;
  auto note = [&](std::expected<void, std::string> r) {
    if (!r) errors.push_back(std::move(r.error()));
  };
  note(bind_event_hotkey(facility, app, saved.record_hotkey, kToggleRecordEvent));
  note(bind_event_hotkey(facility, app, saved.toggle_buffer_hotkey, kToggleBufferEvent));
  note(bind_callback(facility, saved.save_clip_hotkey,
                     [app](const Shortcut&, KeyState state) { on_save_clip_hotkey(app, state); }));
  note(bind_callback(facility, saved.show_hotkey,
                     [app](const Shortcut&, KeyState state) { on_show_hotkey(app, state); }));
  if (!errors.empty()) return std::unexpected(join(errors, "; "));
  log::info(log::kHotkeysTarget, "hotkeys bound: record={} show={} save-clip={} toggle-buffer={}", saved.record_hotkey,
            saved.show_hotkey, saved.save_clip_hotkey, saved.toggle_buffer_hotkey);
  return {};
}

std::expected<void, std::string> bind_hotkeys(const host::AppHandle& app) {
  return bind_hotkeys(shortcut_facility(), app, settings::load_settings());
}

std::expected<void, std::string> validate_hotkey(ShortcutFacility& facility, const host::AppHandle& app,
                                                 const std::string& combo, const settings::Settings& saved) {
  if (is_blank(combo)) return std::unexpected(std::string("that is not a usable shortcut"));
  // Without a display every combination would read as taken; say why instead.
  if (auto why = facility.unavailable()) return std::unexpected(*why);
  // Our own current bindings must not count as taken.
  (void)facility.unregister_all();
  std::expected<void, std::string> result;
  const std::string taken = combo + " is already taken by another app";
  if (auto shortcut = parse_shortcut(combo); !shortcut) {
    result = std::unexpected(taken);
  } else {
    if (!facility.register_shortcut(*shortcut, {})) result = std::unexpected(taken);
    (void)facility.unregister(*shortcut);
  }
  (void)bind_hotkeys(facility, app, saved);
  return result;
}

void on_event_hotkey(const host::AppHandle& app, std::string_view event, KeyState state) {
  if (state != KeyState::Pressed) return;
  host::emit_null_event(app, event);
}

void on_save_clip_hotkey(const host::AppHandle& app, KeyState state) {
  if (state != KeyState::Pressed) return;
  auto result = request_save();
  emit_saved_clip_event(app, result ? std::nullopt : std::optional<std::string>(result.error()));
}

void on_show_hotkey(const host::AppHandle& app, KeyState state) {
  if (state != KeyState::Pressed) return;
  if (app.show_main_window) app.show_main_window();
}

void emit_saved_clip_event(const host::AppHandle& app, const std::optional<std::string>& refusal) {
  if (!app.events) return;
  (void)app.events->emit(kSavedClipEvent, refusal ? json::Json(*refusal) : json::Json(nullptr));
}

}  // namespace pelko::hotkeys
