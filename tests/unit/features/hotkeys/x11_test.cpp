// The X11 facility against a real Xvfb, keys typed through XTest by a second client.
#include <gtest/gtest.h>
#include <glib.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "fakes/xvfb.h"
#include "features/hotkeys/hotkeys.h"
#include "unit/features/hotkeys/fakes.h"

using namespace pelko;
using namespace pelko::hotkeys;
using pelko::hotkeys::testing::error_of;
using pelko::hotkeys::testing::RecordingEvents;

namespace {

// Keysyms, not keycodes: the server's keyboard mapping decides the code, so it is looked up for
// every use.
constexpr xcb_keysym_t kAltL = 0xffe9, kShiftL = 0xffe1, kNumLock = 0xff7f, kCapsLock = 0xffe5;
constexpr xcb_keysym_t F(unsigned n) { return 0xffbe + n - 1; }

// Another X client: types through XTest and can grab keys itself.
class OtherClient {
 public:
  explicit OtherClient(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    // Key grabs are made on a root window; this is the first screen's.
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    syms_ = xcb_key_symbols_alloc(c_);
  }
  ~OtherClient() {
    // The symbol table belongs to the connection, so it is freed before disconnecting.
    xcb_key_symbols_free(syms_);
    xcb_disconnect(c_);
  }
  // xcb_connect does not return null on failure; the error is kept in the connection object.
  bool ok() const { return !xcb_connection_has_error(c_); }
  xcb_keycode_t code(xcb_keysym_t sym) {
    // The list is allocated for the caller and may be null when no key produces the symbol. The
    // first code is enough, and 0 stands for none.
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms_, sym);
    xcb_keycode_t k = codes ? codes[0] : 0;
    std::free(codes);
    return k;
  }
  void key(xcb_keysym_t sym, bool down) {
    xcb_test_fake_input(c_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code(sym), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // Waits until the server has handled the event, so that key changes take effect in the order
    // they are typed.
    sync();
  }
  void tap(std::initializer_list<xcb_keysym_t> mods, xcb_keysym_t sym) {
    // Modifiers go down before the key and up after it, so both the press and the release carry
    // the full modifier state.
    for (auto m : mods) key(m, true);
    key(sym, true);
    key(sym, false);
    for (auto m : mods) key(m, false);
  }
  // Grabs exactly one modifier state, as a simple program would.
  bool grab(std::uint16_t mods, xcb_keysym_t sym) {
    // A checked request makes the server's verdict available: null means the grab was granted, an
    // error that someone else holds it.
    auto* e = xcb_request_check(
        c_, xcb_grab_key_checked(c_, 1, root_, mods, code(sym), XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    std::free(e);
    return e == nullptr;
  }
  // A round trip: once the reply is here, the server has processed everything sent earlier on this
  // connection.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  xcb_key_symbols_t* syms_ = nullptr;
};

int show_calls = 0;
void count_show() { ++show_calls; }

class X11Hotkeys : public ::testing::Test {
 protected:
  // One server for all tests of the suite, so a test that changes its state, such as a lock key,
  // has to put it back.
  static void SetUpTestSuite() { xvfb = new fakes::Xvfb(); }
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(xvfb->ok()) << "Xvfb did not start";
    // Must precede making the facility, which reads DISPLAY at that moment.
    display = std::make_unique<fakes::ScopedDisplay>(xvfb->display());
    other = std::make_unique<OtherClient>(xvfb->display());
    ASSERT_TRUE(other->ok());
    binder = std::make_unique<HotkeyBinder>(SaveClipAction{}, make_x11_shortcut_facility());
    // Borrowed from the binder, for tests that register combinations without going through a bind.
    facility = &binder->facility();
    ASSERT_FALSE(facility->unavailable()) << *facility->unavailable();
    app.events = &events;
    app.show_main_window = &count_show;
    show_calls = 0;
  }

  // Runs the main loop until `done` holds, or gives up after a generous while.
  static bool pump_until(const std::function<bool()>& done) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      while (g_main_context_iteration(nullptr, FALSE)) {}
      if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Lets everything already sent arrive and be dispatched.
  void settle() {
    // First the server must have handled the typed keys; then the loop gets 100 ms to receive and
    // dispatch them. Used where nothing is expected, so there is no condition to wait for.
    other->sync();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    pump_until([&] { return std::chrono::steady_clock::now() > until; });
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events.sent) out.push_back(e.name);
    return out;
  }

  static fakes::Xvfb* xvfb;
  std::unique_ptr<fakes::ScopedDisplay> display;
  std::unique_ptr<OtherClient> other;
  std::unique_ptr<HotkeyBinder> binder;
  ShortcutFacility* facility = nullptr;  // the binder's
  RecordingEvents events;
  host_api::AppHandle app;
  settings::Settings defaults = settings::default_settings();
};
fakes::Xvfb* X11Hotkeys::xvfb = nullptr;

TEST_F(X11Hotkeys, DefaultCombinationsReachTheirActions) {
  ASSERT_TRUE(binder->bind(app, defaults));
  other->tap({kAltL}, F(9));
  // Each wait comes before the next tap, so a missing event is pinned to the combination that
  // failed to deliver it.
  ASSERT_TRUE(pump_until([&] { return events.sent.size() == 1; }));
  other->tap({kAltL}, F(8));
  ASSERT_TRUE(pump_until([&] { return events.sent.size() == 2; }));
  other->tap({}, F(9));
  ASSERT_TRUE(pump_until([&] { return events.sent.size() == 3; }));
  other->tap({kAltL}, F(10));
  ASSERT_TRUE(pump_until([&] { return show_calls == 1; }));
  // Keys outside the bindings, and a bound key with other modifiers, do nothing.
  other->tap({kShiftL}, F(9));
  other->tap({}, F(7));
  settle();

  EXPECT_EQ(names(), (std::vector<std::string>{"hotkey:toggle-record", "hotkey:toggle-buffer", "hotkey:saved-clip"}));
  // The binder has no save action, so the event carries that reason instead of null.
  EXPECT_EQ(events.sent[2].payload, json::Json("the replay buffer is not running"));
  EXPECT_EQ(show_calls, 1);
}

TEST_F(X11Hotkeys, WorkWithCapsLockAndNumLockInEveryState) {
  ASSERT_TRUE(binder->bind(app, defaults));
  struct Step {
    const char* state;
    std::vector<xcb_keysym_t> toggle;
  };
  // The toggles add up from step to step: none on, then Caps on, then Num on as well, then Caps
  // off again, which leaves only Num. X reports locks as modifier bits, so a grab on the bare Alt
  // state alone would miss three of the four.
  const Step steps[] = {{"neither", {}}, {"caps", {kCapsLock}}, {"both", {kNumLock}}, {"num", {kCapsLock}}};
  std::size_t expected = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.state);
    for (auto lock : s.toggle) other->tap({}, lock);
    other->tap({kAltL}, F(9));
    ++expected;
    ASSERT_TRUE(pump_until([&] { return events.sent.size() == expected; }));
  }
  // Num Lock is the one still on after the last step.
  other->tap({}, kNumLock);  // leave the server as found
}

TEST_F(X11Hotkeys, HoldingAKeyFiresOnce) {
  ASSERT_TRUE(binder->bind(app, defaults));
  other->key(F(9), true);
  // Past the server's auto-repeat delay, plus presses of a key already down.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(900);
  // Runs the loop for the full 900 ms while the key stays down, so repeated presses are really
  // delivered and have to be ignored.
  pump_until([&] { return std::chrono::steady_clock::now() > until; });
  other->key(F(9), true);
  other->key(F(9), true);
  settle();
  other->key(F(9), false);
  settle();
  // One event for the whole hold, counted only after the release so that the release is covered
  // too.
  ASSERT_EQ(events.sent.size(), 1u);
  EXPECT_EQ(events.sent[0].name, "hotkey:saved-clip");
  EXPECT_EQ(events.sent[0].payload, json::Json("the replay buffer is not running"));

  other->tap({}, F(9));  // a new press after the release counts again
  ASSERT_TRUE(pump_until([&] { return events.sent.size() == 2; }));
}

TEST_F(X11Hotkeys, AnotherClientsGrabIsRefusedAndTheOthersWork) {
  // Alt is expected on Mod1. Taken before the bind, since the server gives a combination to
  // whoever grabs it first.
  ASSERT_TRUE(other->grab(XCB_MOD_MASK_1, F(9)));
  auto r = binder->bind(app, defaults);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Alt+F9: another program has already grabbed that combination");
  // The trial fails for the same reason. The taps below then show that the other bindings are in
  // force after both the failed bind and the validation.
  EXPECT_EQ(error_of(binder->validate(app, "Alt+F9", defaults)), "Alt+F9 is already taken by another app");

  other->tap({}, F(9));
  other->tap({kAltL}, F(8));
  ASSERT_TRUE(pump_until([&] { return events.sent.size() == 2; }));
  EXPECT_EQ(names(), (std::vector<std::string>{"hotkey:saved-clip", "hotkey:toggle-buffer"}));
}

TEST_F(X11Hotkeys, OwnGrabsAreRefusedOnceAndReleasedForValidation) {
  auto f9 = *parse_shortcut("F9");
  // Registered directly with an empty callback, as only the grab itself matters here.
  ASSERT_TRUE(facility->register_shortcut(f9, {}));
  // The facility knows its own combinations and words this differently from a grab by another
  // client.
  EXPECT_EQ(error_of(facility->register_shortcut(f9, {})), "this program has already registered that combination");
  ASSERT_TRUE(facility->unregister(f9));
  ASSERT_TRUE(facility->register_shortcut(f9, {}));

  // F9 is still registered from above, so this succeeds only because a bind first releases
  // everything the facility holds.
  ASSERT_TRUE(binder->bind(app, defaults));
  EXPECT_TRUE(binder->validate(app, "F9", defaults));
  // After validation the saved bindings are in force again.
  other->tap({}, F(9));
  ASSERT_TRUE(pump_until([&] { return events.sent.size() == 1; }));
}

TEST(X11HotkeysWithoutDisplay, BindingFailsClearly) {
  std::optional<std::string> old;
  if (const char* d = std::getenv("DISPLAY")) old = d;
  // DISPLAY is missing only while the facility is made and is put back at once. The reason
  // persists afterwards, so it is determined at creation.
  unsetenv("DISPLAY");
  auto facility = make_x11_shortcut_facility();
  if (old) setenv("DISPLAY", old->c_str(), 1);
  ASSERT_TRUE(facility->unavailable());
  EXPECT_EQ(*facility->unavailable(), "global shortcuts need an X11 display, and DISPLAY is not set");
  settings::Settings s = settings::default_settings();
  // Blank combinations are skipped, leaving F9 as the only one to fail and the error with a single
  // entry.
  s.record_hotkey = s.show_hotkey = s.toggle_buffer_hotkey = "";
  HotkeyBinder binder(SaveClipAction{}, std::move(facility));
  EXPECT_EQ(error_of(binder.bind({}, s)), "F9: global shortcuts need an X11 display, and DISPLAY is not set");

  // A display that is named but not reachable gets its own message, which quotes the name, so the
  // two causes can be told apart.
  fakes::ScopedDisplay unreachable(":4711");
  auto far = make_x11_shortcut_facility();
  EXPECT_EQ(far->unavailable().value_or(""),
            "global shortcuts need an X11 display, and the X server at \":4711\" cannot be reached");
}

}  // namespace
