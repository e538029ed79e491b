#pragma once
// The global-shortcut facility: system-wide key combinations that reach this
// program while another window has the keyboard.
//
// Threading: every call, and every callback, happens on the main thread (the GLib
// default main context). A backend dispatches key events from that loop, so
// callbacks never overlap commands or each other.
//
// Backends: x11/ (key grabs on the X root window) and portal/ (the desktop's
// GlobalShortcuts portal over the session bus, for Wayland sessions); choice.cpp
// picks one for the session. Tests plug in their own implementation.
//
// Binding is a round: unregister_all(), the registrations, then finish_binding().
// A backend that binds each combination at once (X11) has nothing to finish; one that
// hands the desktop a whole set (the portal) checks what it can at registration and
// reports the desktop's refusals from finish_binding().
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::hotkeys {

enum Modifier : std::uint8_t {
  kShift = 1,
  kControl = 2,
  kAlt = 4,
  kSuper = 8,
};

// A parsed combination: modifier bits and one key, named by its X keysym value
// (the letter keys by their lower-case keysym). The X backend grabs these
// directly; another backend maps them to its own key codes.
struct Shortcut {
  std::uint8_t modifiers = 0;
  std::uint32_t key = 0;
  bool operator==(const Shortcut&) const = default;
};

// Combination text: modifiers (Shift, Control/Ctrl/CommandOrControl/CmdOrCtrl,
// Alt, Super/Meta) and exactly one key joined by "+", in any order, any case,
// blanks around the parts allowed. Keys: letters, digits, F1-F24, navigation,
// editing, numpad, punctuation and media keys (see shortcut.cpp for the names).
// The error is a description without the combination itself.
std::expected<Shortcut, std::string> parse_shortcut(std::string_view text);

enum class KeyState { Pressed, Released };
using ShortcutCallback = std::function<void(const Shortcut&, KeyState)>;

// What a binding is for, as a desktop that lists shortcuts shows it: a stable id and
// a description for people.
struct ShortcutAction {
  std::string id;
  std::string description;
};

// A registration the desktop refused when the round was finished.
struct Refusal {
  Shortcut shortcut;
  std::string why;
};

class ShortcutFacility {
 public:
  virtual ~ShortcutFacility() = default;

  // Why the facility cannot register anything at all (no display), else nullopt.
  virtual std::optional<std::string> unavailable() const = 0;
  // Releases every shortcut this program holds.
  virtual std::expected<void, std::string> unregister_all() = 0;
  // Registers the combination; an empty callback makes a trial registration that
  // only holds the combination. Refused when this program already holds it (the
  // system would not refuse that itself), when another program holds it, or when
  // the facility is unavailable. Holding the keys calls the callback once with
  // Pressed; letting go calls it once with Released.
  virtual std::expected<void, std::string> register_shortcut(const Shortcut& shortcut, ShortcutCallback callback) = 0;
  virtual std::expected<void, std::string> unregister(const Shortcut& shortcut) = 0;

  // As register_shortcut, naming the action; backends that do not list actions
  // ignore the name.
  virtual std::expected<void, std::string> register_action(const ShortcutAction& action, const Shortcut& shortcut,
                                                           ShortcutCallback callback) {
    (void)action;
    return register_shortcut(shortcut, std::move(callback));
  }
  // Ends a binding round: the registrations the desktop refused, each held no longer.
  virtual std::vector<Refusal> finish_binding() { return {}; }
  // How the desktop itself names the keys it bound for a held combination, where it
  // says (the user may have chosen others there); nullopt otherwise.
  virtual std::optional<std::string> desktop_trigger(const Shortcut& shortcut) const {
    (void)shortcut;
    return std::nullopt;
  }
  // During a callback: the token the desktop sent with the key press, with which a
  // window may take the focus (Wayland's activation); empty where there is none.
  virtual std::string activation_token() const { return {}; }
};

// The X11 backend on the connection named by DISPLAY, its events dispatched on the
// GLib default main context. Without a reachable X server the object still exists,
// reports unavailable() and refuses every registration with that text.
std::unique_ptr<ShortcutFacility> make_x11_shortcut_facility();

// The GlobalShortcuts portal (org.freedesktop.portal.Desktop on the session bus), its
// signals dispatched on the GLib default main context. Null, with `why_not` filled,
// when the bus offers no such portal. One portal session for the object's life.
std::unique_ptr<ShortcutFacility> make_portal_shortcut_facility(std::string& why_not);

// The portal's trigger text for a combination ("CTRL+ALT+F9"), or nullopt when the key
// has no name there.
std::optional<std::string> portal_trigger(const Shortcut& shortcut);

// The facility for this desktop session: X11 grabs in an X11 session; in a Wayland
// session the portal, else X11 grabs through XWayland with a notice that says what
// that means for the user.
struct SessionFacility {
  std::unique_ptr<ShortcutFacility> facility;
  std::optional<std::string> notice;
};
SessionFacility make_session_shortcut_facility();

}  // namespace pelko::hotkeys
