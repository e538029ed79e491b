#include "features/hotkeys/hotkeys.h"

#include <vector>

#include "base/log.h"

#include <fmt/ranges.h>

namespace pelko::hotkeys {
namespace {

bool is_blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

// The four bindings in binding order, each with its id and description for desktops
// that list what programs bind.
enum Binding { kRecord, kToggleBuffer, kSaveClip, kShow };
const ShortcutAction kActions[] = {
    {"toggle-record", "Start or stop a recording"},
    {"toggle-buffer", "Start or stop the replay buffer"},
    {"save-clip", "Save a clip from the replay buffer"},
    {"show", "Bring the window to the front"},
};

const ShortcutAction& action_for_event(std::string_view event) {
  return event == kToggleBufferEvent ? kActions[kToggleBuffer] : kActions[kRecord];
}

// Parses the combination as stored and registers it; a blank one binds nothing.
// `held` receives the parsed combination once it is registered.
std::expected<void, std::string> bind_callback(ShortcutFacility& facility, const ShortcutAction& action,
                                               const std::string& combo, ShortcutCallback callback,
                                               std::optional<Shortcut>* held = nullptr) {
  if (is_blank(combo)) return {};
  auto shortcut = parse_shortcut(combo);
  if (!shortcut) return std::unexpected(combo + ": " + shortcut.error());
  if (auto r = facility.register_action(action, *shortcut, std::move(callback)); !r)
    return std::unexpected(combo + ": " + r.error());
  if (held) *held = *shortcut;
  return {};
}

}  // namespace

HotkeyBinder::HotkeyBinder(SaveClipAction save_clip, std::unique_ptr<ShortcutFacility> facility)
    : save_clip_(std::move(save_clip)), facility_(std::move(facility)) {}

ShortcutFacility& HotkeyBinder::facility() {
  if (!facility_) {
    auto chosen = make_session_shortcut_facility();
    facility_ = std::move(chosen.facility);
    notice_ = std::move(chosen.notice);
  }
  return *facility_;
}

std::expected<void, std::string> bind_event_hotkey(ShortcutFacility& facility, const host_api::AppHandle& app,
                                                   const std::string& combo, std::string_view event,
                                                   std::optional<Shortcut>* held) {
  return bind_callback(
      facility, action_for_event(event), combo,
      [app, name = std::string(event)](const Shortcut&, KeyState state) { on_event_hotkey(app, name, state); }, held);
}

std::expected<void, std::string> HotkeyBinder::bind(const host_api::AppHandle& app, const settings::Settings& saved) {
  ShortcutFacility& f = facility();
  // Without a display this fails like every registration below, which reports it.
  (void)f.unregister_all();
  combos_ = {saved.record_hotkey, saved.toggle_buffer_hotkey, saved.save_clip_hotkey, saved.show_hotkey};
  held_ = {};
  std::array<std::optional<std::string>, 4> errors;
  auto note = [&](Binding b, std::expected<void, std::string> r) {
    if (!r) errors[b] = std::move(r.error());
  };
  note(kRecord, bind_event_hotkey(f, app, combos_[kRecord], kToggleRecordEvent, &held_[kRecord]));
  note(kToggleBuffer, bind_event_hotkey(f, app, combos_[kToggleBuffer], kToggleBufferEvent, &held_[kToggleBuffer]));
  note(kSaveClip,
       bind_callback(
           f, kActions[kSaveClip], combos_[kSaveClip],
           [this, app](const Shortcut&, KeyState state) { on_save_clip_hotkey(app, state); }, &held_[kSaveClip]));
  note(kShow,
       bind_callback(
           f, kActions[kShow], combos_[kShow],
           [this, app](const Shortcut&, KeyState state) { on_show_hotkey(app, state, facility_->activation_token()); },
           &held_[kShow]));
  // A desktop that binds the set at once refuses here; those read like any refusal.
  for (const auto& refusal : f.finish_binding()) {
    for (std::size_t b = 0; b < held_.size(); ++b) {
      if (held_[b] != refusal.shortcut) continue;
      held_[b].reset();
      errors[b] = combos_[b] + ": " + refusal.why;
    }
  }
  std::vector<std::string> failed;
  for (auto& e : errors)
    if (e) failed.push_back(std::move(*e));
  failures_.reset();
  if (!failed.empty()) {
    failures_ = fmt::format("{}", fmt::join(failed, "; "));
    return std::unexpected(*failures_);
  }
  log::info(log::kHotkeysTarget, "hotkeys bound: record={} show={} save-clip={} toggle-buffer={}", saved.record_hotkey,
            saved.show_hotkey, saved.save_clip_hotkey, saved.toggle_buffer_hotkey);
  return {};
}

std::expected<void, std::string> HotkeyBinder::validate(const host_api::AppHandle& app, const std::string& combo,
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

void on_event_hotkey(const host_api::AppHandle& app, std::string_view event, KeyState state) {
  if (state != KeyState::Pressed) return;
  host_api::emit_null_event(app, event);
}

void HotkeyBinder::on_save_clip_hotkey(const host_api::AppHandle& app, KeyState state) {
  if (state != KeyState::Pressed) return;
  std::expected<void, std::string> result =
      save_clip_ ? save_clip_() : std::unexpected(std::string("the replay buffer is not running"));
  emit_saved_clip_event(app, result ? std::nullopt : std::optional<std::string>(result.error()));
}

void on_show_hotkey(const host_api::AppHandle& app, KeyState state, std::string_view activation_token) {
  if (state != KeyState::Pressed) return;
  if (!activation_token.empty() && app.activate_main_window)
    app.activate_main_window(activation_token);
  else if (app.show_main_window)
    app.show_main_window();
}

HotkeyBinder::Status HotkeyBinder::status() {
  ShortcutFacility& f = facility();
  Status s{notice_, failures_, {}};
  for (std::size_t b = 0; b < held_.size(); ++b)
    if (held_[b]) s.bound[b] = f.desktop_trigger(*held_[b]).value_or(combos_[b]);
  return s;
}

void emit_saved_clip_event(const host_api::AppHandle& app, const std::optional<std::string>& refusal) {
  if (!app.events) return;
  // Refused only for an invalid name, and this one is fixed.
  (void)app.events->emit(kSavedClipEvent, refusal ? json::Json(*refusal) : json::Json(nullptr));
}

}  // namespace pelko::hotkeys
