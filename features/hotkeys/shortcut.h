#pragma once
// The global-shortcut facility: system-wide key combinations that reach this
// program while another window has the keyboard.
//
// Threading: every call, and every callback, happens on the main thread (the GLib
// default main context). A backend dispatches key events from that loop, so
// callbacks never overlap commands or each other.
//
// Backends: shortcut_x11.cpp (key grabs on the X root window). Tests plug in
// their own implementation of ShortcutFacility.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
};

// The X11 backend on the connection named by DISPLAY, its events dispatched on the
// GLib default main context. Without a reachable X server the object still exists,
// reports unavailable() and refuses every registration with that text.
std::unique_ptr<ShortcutFacility> make_x11_shortcut_facility();

}  // namespace pelko::hotkeys
