#pragma once
// The four global hotkeys of the settings and what their key presses do.
//
// Threading: main thread only (binding, validation and every key-press callback),
// so no lock is held here; the save-clip action takes its own locks.
#include "base/host_api.h"
#include "features/hotkeys/shortcut.h"
#include "features/settings/settings.h"

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::hotkeys {

inline constexpr std::string_view kToggleRecordEvent = "hotkey:toggle-record";
inline constexpr std::string_view kToggleBufferEvent = "hotkey:toggle-buffer";
inline constexpr std::string_view kSavedClipEvent = "hotkey:saved-clip";

// What the save-clip hotkey asks of the replay buffer (request_replay_save). Without
// one the request is refused with "the replay buffer is not running".
using SaveClipAction = std::function<std::expected<void, std::string>()>;

// The four global hotkeys on one facility, which it owns. app/ builds one; the
// hotkey commands and the settings store's re-bind receive it.
class HotkeyBinder {
 public:
  // No facility: the one for this desktop session, made on first use.
  explicit HotkeyBinder(SaveClipAction save_clip, std::unique_ptr<ShortcutFacility> facility = nullptr);
  HotkeyBinder(const HotkeyBinder&) = delete;
  HotkeyBinder& operator=(const HotkeyBinder&) = delete;

  ShortcutFacility& facility();

  // Binds all four hotkeys from the saved settings, dropping earlier bindings first.
  // On success logs the binding line; else returns the failures joined with "; "
  // (the bindings that worked stay in force).
  std::expected<void, std::string> bind(const host_api::AppHandle& app, const settings::Settings& saved);

  // Null when `combo` could be bound now, else the refusal text. Drops the current
  // bindings for the trial and binds `saved` again afterwards.
  std::expected<void, std::string> validate(const host_api::AppHandle& app, const std::string& combo,
                                            const settings::Settings& saved);

  // What the page needs to describe the hotkeys truthfully: whether the facility works
  // only in part on this desktop, the failures of the last binding (another running
  // copy may hold the keys), and per settings key what is bound, named as the desktop
  // names it where it does (the user may have changed it there).
  struct Status {
    std::optional<std::string> notice;
    std::optional<std::string> failures;
    // In binding order: record, toggle-buffer, save-clip, show; nullopt: not bound.
    std::array<std::optional<std::string>, 4> bound;
  };
  Status status();

 private:
  void on_save_clip_hotkey(const host_api::AppHandle& app, KeyState state);

  SaveClipAction save_clip_;
  std::unique_ptr<ShortcutFacility> facility_;
  std::optional<std::string> notice_;
  // From the last bind: the combinations as stored and those that are held.
  std::array<std::string, 4> combos_;
  std::array<std::optional<Shortcut>, 4> held_;
  std::optional<std::string> failures_;
};

// Binds one combination to an event with a null payload. Success also when the
// combination is blank and nothing was bound. `held` receives what was registered.
std::expected<void, std::string> bind_event_hotkey(ShortcutFacility& facility, const host_api::AppHandle& app,
                                                   const std::string& combo, std::string_view event,
                                                   std::optional<Shortcut>* held = nullptr);

// The key-press callbacks; each acts on Pressed only.
void on_event_hotkey(const host_api::AppHandle& app, std::string_view event, KeyState state);
// The show hotkey hands the window the desktop's activation token where it sent one.
void on_show_hotkey(const host_api::AppHandle& app, KeyState state, std::string_view activation_token = {});

// Sends "hotkey:saved-clip": null, or the refusal text as a JSON string.
void emit_saved_clip_event(const host_api::AppHandle& app, const std::optional<std::string>& refusal);

}  // namespace pelko::hotkeys
