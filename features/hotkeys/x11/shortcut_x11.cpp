// Global shortcuts on X11: passive key grabs on the root window through a
// connection of our own, whose events the GLib main loop dispatches.
//
// X treats Lock and NumLock as modifiers, so each combination is grabbed four
// times (with neither, either and both) to work whatever their state. XKB's
// detectable auto-repeat makes a held key arrive as presses without releases,
// so a press of a key already down is a repeat and is dropped. X does not refuse
// a second grab of the same keys by the same client, hence our own table.
#include <glib-unix.h>
#include <glib.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
// xkb.h names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <vector>

#include "base/log.h"
#include "base/malloced.h"
#include "features/hotkeys/shortcut.h"

namespace pelko::hotkeys {
namespace {

constexpr std::uint8_t kBadAccess = 10;
constexpr xcb_keysym_t kNumLock = 0xff7f;

template <typename T>
using Reply = Malloced<T>;

class X11ShortcutFacility final : public ShortcutFacility {
 public:
  X11ShortcutFacility() { connect(); }
  ~X11ShortcutFacility() override {
    if (idle_) g_source_remove(idle_);
    if (watch_) g_source_remove(watch_);
    if (symbols_) xcb_key_symbols_free(symbols_);
    if (conn_) xcb_disconnect(conn_);
  }

  std::optional<std::string> unavailable() const override {
    if (conn_) return std::nullopt;
    return unavailable_;
  }

  std::expected<void, std::string> unregister_all() override {
    if (!conn_) return std::unexpected(unavailable_);
    for (const auto& g : grabs_) ungrab(g);
    grabs_.clear();
    down_.clear();
    return sync();
  }

  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut, ShortcutCallback callback) override {
    if (!conn_) return std::unexpected(unavailable_);
    Grab grab{shortcut, keycodes_of(shortcut.key), x_modifiers(shortcut.modifiers), std::move(callback)};
    if (grab.keycodes.empty()) return std::unexpected(std::string("that key is not on this keyboard"));
    for (const auto& held : grabs_)
      if (held.modifiers == grab.modifiers && shares_key(held, grab))
        return std::unexpected(std::string("this program has already registered that combination"));

    std::vector<xcb_void_cookie_t> cookies;
    for (auto keycode : grab.keycodes)
      for (auto lock : lock_variants())
        cookies.push_back(xcb_grab_key_checked(conn_, 0, root_, grab.modifiers | lock, keycode, XCB_GRAB_MODE_ASYNC,
                                               XCB_GRAB_MODE_ASYNC));
    bool taken = false;
    std::optional<std::uint8_t> other_error;
    for (auto cookie : cookies) {
      if (Reply<xcb_generic_error_t> e{xcb_request_check(conn_, cookie)}) {
        if (e->error_code == kBadAccess)
          taken = true;
        else
          other_error = e->error_code;
      }
    }
    if (taken || other_error) {
      // Our ungrab never touches another client's grab, only the variants we got.
      ungrab(grab);
      // The refusal below is the news; a lost connection shows at the next call.
      (void)sync();
      if (taken) return std::unexpected(std::string("another program has already grabbed that combination"));
      return std::unexpected("the X server refused the key grab (error " + std::to_string(*other_error) + ")");
    }
    grabs_.push_back(std::move(grab));
    schedule_drain();
    return {};
  }

  std::expected<void, std::string> unregister(const Shortcut& shortcut) override {
    if (!conn_) return std::unexpected(unavailable_);
    for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
      if (it->shortcut == shortcut) {
        ungrab(*it);
        for (auto k : it->keycodes) down_.erase(k);
        grabs_.erase(it);
        return sync();
      }
    }
    return std::unexpected(std::string("that combination is not registered"));
  }

 private:
  struct Grab {
    Shortcut shortcut;
    std::vector<xcb_keycode_t> keycodes;
    std::uint16_t modifiers = 0;
    ShortcutCallback callback;
  };

  void connect() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
      unavailable_ = "global shortcuts need an X11 display, and DISPLAY is not set";
      return;
    }
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      unavailable_ = "global shortcuts need an X11 display, and the X server at \"" + std::string(display) +
                     "\" cannot be reached";
      return;
    }
    conn_ = c;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    symbols_ = xcb_key_symbols_alloc(conn_);
    read_modifier_map();
    enable_detectable_repeat();
    watch_ = g_unix_fd_add(xcb_get_file_descriptor(conn_), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                           &X11ShortcutFacility::on_readable, this);
  }

  void enable_detectable_repeat() {
    Reply<xcb_xkb_use_extension_reply_t> use{xcb_xkb_use_extension_reply(
        conn_, xcb_xkb_use_extension(conn_, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr)};
    if (!use || !use->supported) return;
    constexpr std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    Reply<xcb_xkb_per_client_flags_reply_t> r{xcb_xkb_per_client_flags_reply(
        conn_, xcb_xkb_per_client_flags(conn_, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr)};
    detectable_repeat_ = r && (r->value & flag);
    if (!detectable_repeat_) log::debug(log::kHotkeysTarget, "no detectable auto-repeat; matching repeats by time");
  }

  // Which of Mod1..Mod5 carry Alt, Super and NumLock on this server.
  void read_modifier_map() {
    Reply<xcb_get_modifier_mapping_reply_t> r{
        xcb_get_modifier_mapping_reply(conn_, xcb_get_modifier_mapping(conn_), nullptr)};
    if (!r) return;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(r.get());
    std::uint16_t alt = 0, super = 0, numlock = 0;
    for (int mod = 0; mod < 8; ++mod) {
      for (int i = 0; i < r->keycodes_per_modifier; ++i) {
        xcb_keycode_t code = codes[mod * r->keycodes_per_modifier + i];
        if (code == 0) continue;
        for (int col = 0; col < 4; ++col) {
          xcb_keysym_t sym = xcb_key_symbols_get_keysym(symbols_, code, col);
          auto bit = static_cast<std::uint16_t>(1u << mod);
          if (sym == kNumLock) numlock |= bit;
          if (sym == 0xffe9 || sym == 0xffea || sym == 0xffe7 || sym == 0xffe8) alt |= bit;  // Alt_L/R, Meta_L/R
          if (sym == 0xffeb || sym == 0xffec) super |= bit;                                  // Super_L/R
        }
      }
    }
    constexpr std::uint16_t kNotCore =
        static_cast<std::uint16_t>(~(XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_CONTROL));
    if (alt & kNotCore) alt_ = alt & kNotCore;
    if (super & kNotCore) super_ = super & kNotCore & ~alt_;
    if (numlock & kNotCore) numlock_ = numlock & kNotCore;
    // A layout that puts Super on Alt's modifier still grabs something sane.
    if (!super_) super_ = XCB_MOD_MASK_4;
  }

  std::array<std::uint16_t, 4> lock_variants() const {
    return {0, XCB_MOD_MASK_LOCK, numlock_, static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | numlock_)};
  }

  std::uint16_t x_modifiers(std::uint8_t m) const {
    std::uint16_t x = 0;
    if (m & kShift) x |= XCB_MOD_MASK_SHIFT;
    if (m & kControl) x |= XCB_MOD_MASK_CONTROL;
    if (m & kAlt) x |= alt_;
    if (m & kSuper) x |= super_;
    return x;
  }

  std::vector<xcb_keycode_t> keycodes_of(std::uint32_t keysym) const {
    std::vector<xcb_keycode_t> out;
    if (xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, keysym)) {
      for (xcb_keycode_t* k = codes; *k != XCB_NO_SYMBOL; ++k)
        if (std::find(out.begin(), out.end(), *k) == out.end()) out.push_back(*k);
      std::free(codes);
    }
    return out;
  }

  static bool shares_key(const Grab& a, const Grab& b) {
    for (auto k : a.keycodes)
      if (std::find(b.keycodes.begin(), b.keycodes.end(), k) != b.keycodes.end()) return true;
    return false;
  }

  void ungrab(const Grab& g) {
    for (auto keycode : g.keycodes)
      for (auto lock : lock_variants()) xcb_ungrab_key(conn_, keycode, root_, g.modifiers | lock);
  }

  // Round trip, so the server has applied everything before we report success.
  std::expected<void, std::string> sync() {
    Reply<xcb_get_input_focus_reply_t> r{xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)};
    schedule_drain();
    if (!r) return std::unexpected(std::string("the connection to the X server was lost"));
    return {};
  }

  // Replies read during a request may have queued events without the socket
  // becoming readable again; an idle pass hands those out.
  void schedule_drain() {
    if (idle_ || !conn_) return;
    idle_ = g_idle_add(
        [](gpointer self) -> gboolean {
          auto* f = static_cast<X11ShortcutFacility*>(self);
          f->idle_ = 0;
          f->drain(false);
          return G_SOURCE_REMOVE;
        },
        this);
  }

  static gboolean on_readable(gint, GIOCondition, gpointer self) {
    auto* f = static_cast<X11ShortcutFacility*>(self);
    return f->drain(true) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  // False when the connection is gone and the watch should go with it.
  bool drain(bool read_socket) {
    while (conn_) {
      Reply<xcb_generic_event_t> ev{read_socket ? xcb_poll_for_event(conn_) : xcb_poll_for_queued_event(conn_)};
      if (!ev) break;
      handle(*ev);
    }
    if (conn_ && xcb_connection_has_error(conn_)) {
      log::warn(log::kHotkeysTarget, "lost the X connection; global shortcuts stop working");
      unavailable_ = "the connection to the X server was lost";
      if (symbols_) xcb_key_symbols_free(symbols_);
      symbols_ = nullptr;
      xcb_disconnect(conn_);
      conn_ = nullptr;
      grabs_.clear();
      down_.clear();
      // From the socket watch, returning false removes it; from the idle pass, remove it here.
      if (!read_socket && watch_) g_source_remove(watch_);
      watch_ = 0;
      return false;
    }
    return true;
  }

  void handle(const xcb_generic_event_t& ev) {
    std::uint8_t type = ev.response_type & 0x7f;
    if (type == XCB_MAPPING_NOTIFY) {
      auto* m = reinterpret_cast<xcb_mapping_notify_event_t*>(const_cast<xcb_generic_event_t*>(&ev));
      xcb_refresh_keyboard_mapping(symbols_, m);
      return;
    }
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return;
    const auto& key = reinterpret_cast<const xcb_key_press_event_t&>(ev);
    const std::uint16_t relevant = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | alt_ | super_;
    const std::uint16_t mods = key.state & relevant;
    bool pressed = type == XCB_KEY_PRESS;
    if (pressed) {
      // While a grab is active every key comes to us; only a grabbed combination counts.
      const Grab* grab = find(key.detail, mods);
      if (!grab) return;
      bool repeat = down_.contains(key.detail) ||
                    (!detectable_repeat_ && key.detail == last_release_key_ && key.time == last_release_time_);
      down_.insert(key.detail);
      if (repeat) return;
      call(*grab, KeyState::Pressed);
    } else {
      if (!down_.erase(key.detail)) return;
      last_release_key_ = key.detail;
      last_release_time_ = key.time;
      // The modifiers may be let go first; the key alone names the grab.
      for (const auto& g : grabs_)
        if (std::find(g.keycodes.begin(), g.keycodes.end(), key.detail) != g.keycodes.end()) {
          call(g, KeyState::Released);
          break;
        }
    }
  }

  const Grab* find(xcb_keycode_t keycode, std::uint16_t mods) const {
    for (const auto& g : grabs_)
      if (g.modifiers == mods && std::find(g.keycodes.begin(), g.keycodes.end(), keycode) != g.keycodes.end())
        return &g;
    return nullptr;
  }

  // The callback may rebind everything, so it runs on copies.
  static void call(const Grab& g, KeyState state) {
    if (!g.callback) return;
    ShortcutCallback cb = g.callback;
    Shortcut s = g.shortcut;
    cb(s, state);
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_key_symbols_t* symbols_ = nullptr;
  std::string unavailable_;
  guint watch_ = 0;
  guint idle_ = 0;
  std::uint16_t alt_ = XCB_MOD_MASK_1;
  std::uint16_t super_ = XCB_MOD_MASK_4;
  std::uint16_t numlock_ = XCB_MOD_MASK_2;
  bool detectable_repeat_ = false;
  std::vector<Grab> grabs_;
  std::set<xcb_keycode_t> down_;
  xcb_keycode_t last_release_key_ = 0;
  xcb_timestamp_t last_release_time_ = 0;
};

}  // namespace

std::unique_ptr<ShortcutFacility> make_x11_shortcut_facility() { return std::make_unique<X11ShortcutFacility>(); }

}  // namespace pelko::hotkeys
