/*
 * Drives a HotkeyBinder over an in-memory facility, so binding, dispatch and validation are
 * checked without a display or a desktop. A test binds a Settings value, simulates key changes
 * through the facility, then reads the recorded events, the show counter or the captured log. The
 * binder owns the facility while the fixture keeps a reference to it, which is how a test can rig
 * refusals before a bind and inspect what is held after it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/log.h"
#include "features/hotkeys/hotkeys.h"
#include "unit/features/hotkeys/fakes.h"

using namespace pelko;
using namespace pelko::hotkeys;
using pelko::hotkeys::testing::error_of;
using pelko::hotkeys::testing::FakeFacility;
using pelko::hotkeys::testing::RecordingEvents;

namespace {

// A free counter because the app's callback is set to a plain function; SetUp resets it, since it
// outlives each fixture.
int show_calls = 0;
void count_show() { ++show_calls; }

class HotkeyBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    // The level must let info lines through, and no styling keeps the log text comparable byte for
    // byte.
    log::install("pelko_clips_lib=info", log::Style::Never);
    app.events = &events;
    app.show_main_window = &count_show;
    show_calls = 0;
  }

  // Binds and returns what was logged.
  std::string bind_logged(const settings::Settings& s, std::expected<void, std::string>* result = nullptr) {
    ::testing::internal::CaptureStderr();
    // The bind has to run between starting and ending the capture. The result is copied out only
    // when the caller passed a place for it.
    auto r = binder.bind(app, s);
    std::string err = ::testing::internal::GetCapturedStderr();
    if (result) *result = r;
    return err;
  }

  // Dereferences without a check, so it is only for combinations known to parse.
  static Shortcut parsed(const char* combo) { return *parse_shortcut(combo); }

  // The binder owns the facility; no save-clip action is wired in.
  std::unique_ptr<FakeFacility> owned = std::make_unique<FakeFacility>();
  // Must be declared between owned and binder: members initialize in declaration order, and the
  // next one moves the pointer away. The move transfers ownership but leaves the object where it
  // is, so this reference stays valid as long as binder lives.
  FakeFacility& facility = *owned;
  HotkeyBinder binder{SaveClipAction{}, std::move(owned)};
  RecordingEvents events;
  host_api::AppHandle app;
  settings::Settings defaults = settings::default_settings();
};

TEST_F(HotkeyBinding, DefaultsBindAllFourAndLogTheLineInItsOrder) {
  std::expected<void, std::string> r;
  // The logged order (record, show, save-clip, toggle-buffer) differs from the binding order
  // (record, toggle-buffer, save-clip, show) that error texts follow.
  std::string logged = bind_logged(defaults, &r);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(facility.held.size(), 4u);
  EXPECT_NE(logged.find("info  pelko_clips_lib::hotkeys: hotkeys bound: record=Alt+F9 show=Alt+F10 save-clip=F9 "
                        "toggle-buffer=Alt+F8\n"),
            std::string::npos)
      << logged;
  // Every call starts from nothing: binding again does not accumulate.
  ASSERT_TRUE(binder.bind(app, defaults));
  // The fake refuses a combination it already holds, so the second bind could not have succeeded
  // without releasing the first four.
  EXPECT_EQ(facility.held.size(), 4u);
}

// A failed combination does not roll back the others, and a blank one is skipped without counting
// as a failure.
TEST_F(HotkeyBinding, FailuresAreJoinedAndTheOthersStayBound) {
  struct Case {
    const char* name;
    std::function<void(settings::Settings&, FakeFacility&)> change;
    std::string error;  // empty: success
    std::vector<const char*> bound;
    std::string logged;  // part of the binding line, when it succeeds
  };
  // Where two actions want the same combination, binding order decides. Record comes first, so
  // with show set to "alt+f9" it is show that fails, and the error quotes the text as stored
  // rather than a normalized "Alt+F9".
  const Case cases[] = {
      {"save-clip same as record",
       [](settings::Settings& s, FakeFacility&) { s.save_clip_hotkey = "Alt+F9"; },
       "Alt+F9: already registered",
       {"Alt+F9", "Alt+F8", "Alt+F10"},
       ""},
      {"record same as show: the earlier in binding order keeps it",
       [](settings::Settings& s, FakeFacility&) { s.show_hotkey = "alt+f9"; },
       "alt+f9: already registered",
       {"Alt+F9", "Alt+F8", "F9"},
       ""},
      {"blank show",
       [](settings::Settings& s, FakeFacility&) { s.show_hotkey = ""; },
       "",
       {"Alt+F9", "Alt+F8", "F9"},
       "record=Alt+F9 show= save-clip=F9 toggle-buffer=Alt+F8"},
      {"white space only is blank too",
       [](settings::Settings& s, FakeFacility&) { s.record_hotkey = "  \t"; },
       "",
       {"Alt+F10", "Alt+F8", "F9"},
       "record=  \t show=Alt+F10"},
      {"unparsable and taken, in binding order, stored text kept",
       [](settings::Settings& s, FakeFacility& f) {
         // Two failures of different kinds are joined with "; ". Toggle-buffer is bound before
         // show, so its parse error comes first, with the leading space of the stored text kept.
         s.toggle_buffer_hotkey = " Alt+";
         f.taken_elsewhere.push_back(*parse_shortcut("Alt+F10"));
       },
       " Alt+: a key name is missing next to a \"+\"; Alt+F10: held by another program",
       {"Alt+F9", "F9"},
       ""},
      {"taken record",
       [](settings::Settings&, FakeFacility& f) { f.taken_elsewhere.push_back(*parse_shortcut("Alt+F9")); },
       "Alt+F9: held by another program",
       {"Alt+F8", "F9", "Alt+F10"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty facility and a copy of the defaults, so no rigging or setting
    // carries over to the next.
    FakeFacility fresh;
    settings::Settings s = defaults;
    c.change(s, fresh);
    // Swaps the contents, not the objects: the binder keeps pointing at the same facility, which
    // now has this case's state. The previous case's state is destroyed with the local at the end
    // of the iteration.
    std::swap(facility, fresh);
    std::expected<void, std::string> r;
    std::string logged = bind_logged(s, &r);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      // The "hotkeys bound" line is reserved for a complete success; a partial one must not log
      // it.
      EXPECT_EQ(logged.find("hotkeys bound"), std::string::npos) << logged;
    }
    // The listed combinations are distinct, so an equal count plus each one being held means
    // nothing else is held.
    EXPECT_EQ(facility.held.size(), c.bound.size());
    for (const char* combo : c.bound) EXPECT_TRUE(facility.holds(combo)) << combo;
  }
}

TEST_F(HotkeyBinding, KeyPressesActOnPressOnly) {
  ASSERT_TRUE(binder.bind(app, defaults));

  // press() returns true for a held combination whatever its callback does, so these assertions
  // prove delivery and the ones below prove that a release has no effect.
  ASSERT_TRUE(facility.press("Alt+F9", KeyState::Released));
  ASSERT_TRUE(facility.press("F9", KeyState::Released));
  ASSERT_TRUE(facility.press("Alt+F10", KeyState::Released));
  EXPECT_TRUE(events.sent.empty());
  EXPECT_EQ(show_calls, 0);

  ASSERT_TRUE(facility.press("Alt+F9"));
  ASSERT_TRUE(facility.press("Alt+F8"));
  ASSERT_TRUE(facility.press("Alt+F10"));
  // Three presses give two events, because show calls the app's callback directly instead of
  // emitting one.
  ASSERT_EQ(events.sent.size(), 2u);
  EXPECT_EQ(events.sent[0].name, "hotkey:toggle-record");
  EXPECT_TRUE(events.sent[0].payload.is_null());
  EXPECT_EQ(events.sent[1].name, "hotkey:toggle-buffer");
  EXPECT_TRUE(events.sent[1].payload.is_null());
  EXPECT_EQ(show_calls, 1);
}

// The event is sent whether or not saving worked: a null payload means success, a string carries
// the reason.
TEST_F(HotkeyBinding, SaveClipCarriesTheRequestsOutcome) {
  ASSERT_TRUE(binder.bind(app, defaults));
  int requests = 0;

  // The fixture's binder was given an empty action, which is reported as the replay buffer not
  // running.
  ASSERT_TRUE(facility.press("F9"));  // no replay buffer wired in
  std::expected<void, std::string> outcome;
  auto wired_facility = std::make_unique<FakeFacility>();
  // Taken before the pointer is moved into the second binder.
  FakeFacility& wired = *wired_facility;
  HotkeyBinder wired_binder(
      [&]() {
        // The outcome is captured by reference and starts as success, so assigning an error to it
        // changes what the next press gets.
        ++requests;
        return outcome;
      },
      std::move(wired_facility));
  ASSERT_TRUE(wired_binder.bind(app, defaults));
  ASSERT_TRUE(wired.press("F9"));
  outcome = std::unexpected(std::string("a clip is already being saved"));
  ASSERT_TRUE(wired.press("F9"));

  EXPECT_EQ(requests, 2);
  // Both binders report to the same app: one event from the fixture's binder, then two from the
  // wired one.
  ASSERT_EQ(events.sent.size(), 3u);
  for (const auto& e : events.sent) EXPECT_EQ(e.name, "hotkey:saved-clip");
  EXPECT_EQ(events.sent[0].payload, json::Json("the replay buffer is not running"));
  EXPECT_TRUE(events.sent[1].payload.is_null());
  EXPECT_EQ(events.sent[2].payload, json::Json("a clip is already being saved"));
}

TEST_F(HotkeyBinding, ValidationRefusalsAndRestoredBindings) {
  struct Case {
    const char* combo;
    std::string reply;  // empty: usable
  };
  // A combination that does not parse gets the same "already taken" reply as one held elsewhere.
  const Case cases[] = {
      {"F9", ""},  // our own current binding does not count as taken
      {"Ctrl+Shift+K", ""},
      {"Alt+", "Alt+ is already taken by another app"},
      {"Shift+F2", "Shift+F2 is already taken by another app"},
  };
  // Not among the defaults, so the bind at the start of each iteration still succeeds.
  facility.taken_elsewhere.push_back(parsed("Shift+F2"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.combo);
    ASSERT_TRUE(binder.bind(app, defaults));
    // Bindings must be released for the trial: with F9 still held, the fake would answer "already
    // registered" and the first case would fail.
    auto r = binder.validate(app, c.combo, defaults);
    if (c.reply.empty())
      EXPECT_TRUE(r) << r.error();
    else
      EXPECT_EQ(error_of(r), c.reply);
    // The saved bindings are back, and the trial combination is not held.
    EXPECT_EQ(facility.held.size(), 4u);
    for (const char* combo : {"Alt+F9", "Alt+F8", "F9", "Alt+F10"}) EXPECT_TRUE(facility.holds(combo)) << combo;
    EXPECT_FALSE(facility.holds("Ctrl+Shift+K"));
  }
}

TEST_F(HotkeyBinding, BlankValidationTouchesNothing) {
  ASSERT_TRUE(binder.bind(app, defaults));
  // A blank combination is turned down before anything is released. The held count alone could not
  // show that, since a release followed by a rebind also ends at four.
  int before = facility.unregister_all_calls;
  EXPECT_EQ(error_of(binder.validate(app, "   ", defaults)), "that is not a usable shortcut");
  EXPECT_EQ(facility.unregister_all_calls, before);
  EXPECT_EQ(facility.held.size(), 4u);
}

TEST_F(HotkeyBinding, WithoutADisplayEveryCombinationSaysWhy) {
  // With a reason set, the fake refuses every registration, so the error repeats it once per
  // combination in binding order.
  facility.why_unavailable = "global shortcuts need an X11 display, and DISPLAY is not set";
  auto r = binder.bind(app, defaults);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Alt+F9: global shortcuts need an X11 display, and DISPLAY is not set; "
            "Alt+F8: global shortcuts need an X11 display, and DISPLAY is not set; "
            "F9: global shortcuts need an X11 display, and DISPLAY is not set; "
            "Alt+F10: global shortcuts need an X11 display, and DISPLAY is not set");
  // Validation passes this reason on as it is, because "already taken" would be misleading here.
  EXPECT_EQ(error_of(binder.validate(app, "F9", defaults)),
            "global shortcuts need an X11 display, and DISPLAY is not set");
}

}  // namespace
