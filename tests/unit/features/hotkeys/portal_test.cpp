// The portal facility against a stand-in GlobalShortcuts portal on a private session
// bus, and the XWayland fallback when the bus offers none.
#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/desktop_session.h"
#include "base/log.h"
#include "fakes/config_home.h"
#include "fakes/invoke.h"
#include "fakes/session_bus.h"
#include "fakes/shortcuts_portal.h"
#include "fakes/xvfb.h"
#include "features/hotkeys/hotkeys.h"
#include "features/profiles/profiles.h"
#include "features/settings/settings_json.h"
#include "rpc/hotkeys.h"
#include "rpc/settings.h"
#include "unit/features/hotkeys/fakes.h"

using namespace pelko;
using namespace pelko::hotkeys;
using namespace pelko::rpc;
using pelko::hotkeys::testing::error_of;
using pelko::hotkeys::testing::RecordingEvents;
using Asked = fakes::ShortcutsPortal::Asked;

namespace {

// Runs the main loop until `done` holds, or gives up after a generous while.
bool pump_until(const std::function<bool()>& done) {
  // A steady clock keeps the limit unaffected by changes to the system time.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    // Non-blocking iterations drain what is ready. A blocking one could wait past the limit if no
    // event came, so the loop polls and sleeps briefly instead.
    while (g_main_context_iteration(nullptr, FALSE)) {}
    if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Drops the descriptions, so that tests can compare ids and triggers exactly and only require a
// description to be present.
std::vector<std::pair<std::string, std::string>> ids_and_triggers(const std::vector<Asked>& asked) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : asked) out.emplace_back(a.id, a.preferred_trigger);
  return out;
}

// In binding order, which is also the index order of the status's bound list: save-clip is entry
// 2.
const std::vector<std::pair<std::string, std::string>> kDefaultSet = {
    {"toggle-record", "ALT+F9"}, {"toggle-buffer", "ALT+F8"}, {"save-clip", "F9"}, {"show", "ALT+F10"}};

class PortalHotkeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { config_home = new fakes::PrivateConfigHome("portal-hotkeys"); }
  static void TearDownTestSuite() {
    delete config_home;
    config_home = nullptr;
  }
  static inline fakes::PrivateConfigHome* config_home = nullptr;

  void SetUp() override {
    log::install("pelko_clips_lib=info", log::Style::Never);
    bus = std::make_unique<fakes::PrivateSessionBus>("portal");
    ASSERT_TRUE(bus->ok()) << "dbus-daemon did not start";
    portal = std::make_unique<fakes::ShortcutsPortal>(bus->address());
    ASSERT_TRUE(portal->serving());
    std::string why_not;
    auto facility = make_portal_shortcut_facility(why_not);
    ASSERT_TRUE(facility) << why_not;
    binder = std::make_unique<HotkeyBinder>(
        [this]() -> std::expected<void, std::string> {
          // Counted before the refusal is looked at, so a refused save still counts as a request.
          ++saves;
          if (save_refusal) return std::unexpected(*save_refusal);
          return {};
        },
        std::move(facility));
    // A test can run SetUp again on the same fixture object, so events and saves from the previous
    // round are dropped here.
    events.sent.clear();
    saves = 0;
    app.events = &events;
    // The two ways of showing the window leave different entries: the fixed text without an
    // activation token, the token itself with one.
    app.show_main_window = [this] { shown.push_back("(shown)"); };
    app.activate_main_window = [this](std::string_view token) { shown.emplace_back(token); };
  }
  void TearDown() override {
    // Reverse of the construction order, so the binder's facility goes away while its portal and
    // bus still exist.
    binder.reset();
    portal.reset();
    bus.reset();
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events.sent) out.push_back(e.name);
    return out;
  }

  std::unique_ptr<fakes::PrivateSessionBus> bus;
  std::unique_ptr<fakes::ShortcutsPortal> portal;
  std::unique_ptr<HotkeyBinder> binder;
  RecordingEvents events;
  host_api::AppHandle app;
  std::vector<std::string> shown;
  int saves = 0;
  // Empty means that saving succeeds; a text makes the action fail with it.
  std::optional<std::string> save_refusal;
  settings::Settings defaults = settings::default_settings();
};

TEST_F(PortalHotkeys, BindsTheFourInBindingOrderInOneSession) {
  ::testing::internal::CaptureStderr();
  auto r = binder->bind(app, defaults);
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(logged.find("hotkeys bound: record=Alt+F9 show=Alt+F10 save-clip=F9 toggle-buffer=Alt+F8\n"),
            std::string::npos)
      << logged;
  // The set goes into CreateSession's options and into BindShortcuts, described.
  EXPECT_EQ(ids_and_triggers(portal->created_with()), kDefaultSet);
  // All four combinations travel in a single request rather than one request each.
  const auto binds = portal->binds();
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(ids_and_triggers(binds[0]), kDefaultSet);
  for (const auto& a : binds[0]) EXPECT_FALSE(a.description.empty()) << a.id;

  // The same set again (apply_hotkeys, or the end of a validation) asks nothing new.
  const std::string session = portal->session();
  ASSERT_TRUE(binder->bind(app, defaults));
  // An unchanged set is recognized and not sent again, which spares the user another round with
  // the desktop.
  EXPECT_EQ(portal->binds().size(), 1u);
  // Here validation does not try the combination out on the desktop: the bind count and the
  // session below stay the same. What it still refuses is text that is blank or does not parse.
  EXPECT_EQ(error_of(binder->validate(app, "Ctrl+Shift+K", defaults)), "(success)");
  EXPECT_EQ(error_of(binder->validate(app, "Alt+", defaults)), "Alt+ is already taken by another app");
  EXPECT_EQ(error_of(binder->validate(app, " ", defaults)), "that is not a usable shortcut");
  EXPECT_EQ(portal->binds().size(), 1u);
  EXPECT_EQ(portal->session(), session);
}

TEST_F(PortalHotkeys, ActivatedRunsEachAction) {
  ASSERT_TRUE(binder->bind(app, defaults));
  portal->activate("toggle-record");
  // A release between two presses. Had it emitted anything, an extra event would show up in the
  // list of names below.
  portal->deactivate("toggle-record");
  portal->activate("toggle-buffer");
  ASSERT_TRUE(pump_until([&] { return events.sent.size() == 2; }));
  portal->activate("save-clip");
  // The wait is needed before save_refusal is set: the action reads it when the signal is
  // dispatched, not when it is sent, so both saves could otherwise be refused.
  ASSERT_TRUE(pump_until([&] { return events.sent.size() == 3; }));
  save_refusal = "a clip is already being saved";
  portal->activate("save-clip");
  ASSERT_TRUE(pump_until([&] { return events.sent.size() == 4; }));
  EXPECT_EQ(names(), (std::vector<std::string>{"hotkey:toggle-record", "hotkey:toggle-buffer", "hotkey:saved-clip",
                                               "hotkey:saved-clip"}));
  EXPECT_EQ(saves, 2);
  EXPECT_TRUE(events.sent[2].payload.is_null());
  EXPECT_EQ(events.sent[3].payload, json::Json("a clip is already being saved"));

  // The show hotkey hands on the desktop's activation token where there is one.
  portal->activate("show", "token-42");
  // Without a token the plain show callback is used instead of the activating one.
  portal->activate("show");
  ASSERT_TRUE(pump_until([&] { return shown.size() == 2; }));
  EXPECT_EQ(shown, (std::vector<std::string>{"token-42", "(shown)"}));
  // Showing the window emits no event, so the count is still that of the four earlier actions.
  EXPECT_EQ(events.sent.size(), 4u);
}

TEST_F(PortalHotkeys, SetSettingsBindsTheChangedCombination) {
  // As the application wires it: a settings change binds from the saved settings.
  settings::SettingsStore* saved = nullptr;
  // The callback needs the store that is still being constructed, so it captures a pointer by
  // reference. That pointer is set right after, before anything can trigger a bind.
  settings::SettingsStore store{
      [this, &saved](const host_api::AppHandle& a) { return binder->bind(a, saved->load()); }};
  saved = &store;
  profiles::ProfileStore profiles{store};
  rpc::CommandTable table;
  rpc::register_settings_commands(table, store, profiles);
  // The first request; the settings change below must add exactly one more.
  ASSERT_TRUE(binder->bind(app, store.load()));

  settings::Settings changed = store.load();
  changed.save_clip_hotkey = "Ctrl+Shift+S";
  auto reply = fakes::call(table, "set_settings", {{"settings", settings::settings_to_json(changed)}}, app);
  ASSERT_TRUE(reply.ok()) << reply.body();
  ASSERT_EQ(portal->binds().size(), 2u);
  // Second request, third entry in binding order, which is save-clip. Modifiers are written in
  // capitals while a letter key is lower case, so "Ctrl+Shift+S" becomes "CTRL+SHIFT+s".
  EXPECT_EQ(portal->binds()[1][2].preferred_trigger, "CTRL+SHIFT+s");
  // One session throughout; the new combination acts.
  portal->activate("save-clip");
  ASSERT_TRUE(pump_until([&] { return events.sent.size() == 1; }));
  EXPECT_EQ(saves, 1);

  // A desktop that leaves one out: the reply names it in the usual form.
  portal->refuse("show");
  // The combination has to change, since an unchanged set would not be sent and the refusal would
  // never be met.
  changed.show_hotkey = "Super+F10";
  reply = fakes::call(table, "set_settings", {{"settings", settings::settings_to_json(changed)}}, app);
  ASSERT_FALSE(reply.ok());
  // A failed shortcut does not undo the save, and the reply says both.
  EXPECT_EQ(reply.body(), "Settings saved, but the shortcut failed: Super+F10: the desktop did not bind it");
}

TEST_F(PortalHotkeys, RefusalsReadAsBindingFailuresAndReachTheStatus) {
  struct Case {
    const char* name;
    std::function<void(fakes::ShortcutsPortal&)> desktop;
    std::string error;
  };
  // Leaving one out fails only that one. A response for the whole set, 1 or 2 here, fails all four
  // with the same reason, repeated per combination in binding order.
  const Case cases[] = {
      {"one left unbound", [](fakes::ShortcutsPortal& p) { p.refuse("save-clip"); }, "F9: the desktop did not bind it"},
      {"the whole set refused", [](fakes::ShortcutsPortal& p) { p.bind_response(2); },
       "Alt+F9: the desktop refused the shortcuts; Alt+F8: the desktop refused the shortcuts; F9: the desktop "
       "refused the shortcuts; Alt+F10: the desktop refused the shortcuts"},
      {"the user declined", [](fakes::ShortcutsPortal& p) { p.bind_response(1); },
       "Alt+F9: the desktop's user declined the shortcuts; Alt+F8: the desktop's user declined the shortcuts; F9: "
       "the desktop's user declined the shortcuts; Alt+F10: the desktop's user declined the shortcuts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.desktop(*portal);
    auto r = binder->bind(app, defaults);
    EXPECT_EQ(error_of(r), c.error);
    auto status = binder->status();
    EXPECT_EQ(status.failures, std::optional<std::string>(c.error));
    // Entry 2 is save-clip, the one action that fails in all three cases.
    EXPECT_FALSE(status.bound[2]);
    // A refused action does nothing when the desktop sends it anyway.
    portal->activate("save-clip");
    // Nothing is expected to happen, so there is no condition to wait for: the loop runs for a
    // fixed 300 ms, giving a stray signal time to arrive.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    pump_until([&] { return std::chrono::steady_clock::now() > until; });
    EXPECT_EQ(saves, 0);
    EXPECT_TRUE(events.sent.empty());
  }
}

TEST_F(PortalHotkeys, TheStatusShowsWhatTheDesktopBound) {
  rpc::CommandTable table;
  settings::SettingsStore store;
  register_hotkey_commands(table, *binder, store);
  ASSERT_TRUE(binder->bind(app, defaults));
  // The portal's own trigger text is shown, "ALT+F9", not the saved "Alt+F9", since the desktop
  // decides what is really bound.
  EXPECT_EQ(fakes::call(table, "hotkey_status").body(),
            R"({"notice":null,"failures":null,"bound":{"recordHotkey":"ALT+F9","toggleBufferHotkey":"ALT+F8",)"
            R"("saveClipHotkey":"F9","showHotkey":"ALT+F10"}})");
  // The user moves save-clip in the desktop's settings.
  portal->change("save-clip", "Ctrl+F9");
  // The change arrives as a signal, so the status follows only once the main loop has run; no new
  // bind is needed.
  ASSERT_TRUE(pump_until([&] { return binder->status().bound[2] == std::optional<std::string>("Ctrl+F9"); }));
}

TEST(PortalTrigger, NamesModifiersAndTheKeyAsThePortalReadsThem) {
  // Modifiers come out as CTRL, ALT, SHIFT, LOGO whatever order they were typed in, and Super and
  // Meta both become LOGO. Keys take their X keysym names, hence PageDown as "Next" and "/" as
  // "slash".
  const std::pair<const char*, const char*> cases[] = {
      {"F9", "F9"},
      {"alt + f10", "ALT+F10"},
      {"Shift+Ctrl+Alt+Super+A", "CTRL+ALT+SHIFT+LOGO+a"},
      {"CmdOrCtrl+Space", "CTRL+space"},
      {"Meta+PageDown", "LOGO+Next"},
      {"Ctrl+NumpadAdd", "CTRL+KP_Add"},
      {"Alt+MediaPlayPause", "ALT+XF86AudioPlay"},
      {"Ctrl+/", "CTRL+slash"},
      {"Shift+7", "SHIFT+7"},
  };
  for (const auto& [combo, trigger] : cases) {
    auto s = parse_shortcut(combo);
    ASSERT_TRUE(s) << combo;
    EXPECT_EQ(portal_trigger(*s).value_or("(none)"), trigger) << combo;
  }
  // A key value without a name gives no trigger at all, rather than a text the portal could not
  // read.
  EXPECT_FALSE(portal_trigger(Shortcut{0, 0x7fffffff}));
}

// A Wayland session whose bus has no portal: X11 grabs through XWayland (here Xvfb),
// and a notice that says what that means.
TEST(PortalFallback, WithoutThePortalXWaylandGrabsAndANotice) {
  log::install("pelko_clips_lib=info", log::Style::Never);
  fakes::PrivateSessionBus bus("no-portal");
  ASSERT_TRUE(bus.ok());
  std::string why_not;
  // A null facility is the normal answer here, with the reason written to the argument; the same
  // reason is looked for in the log further down.
  EXPECT_FALSE(make_portal_shortcut_facility(why_not));
  EXPECT_NE(why_not.find("the session bus offers no GlobalShortcuts portal"), std::string::npos) << why_not;

  fakes::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok());
  fakes::ScopedDisplay display(xvfb.display());
  ::setenv("WAYLAND_DISPLAY", "wayland-pelko-test", 1);
  // A destructor clears the variable on every way out, including a failed assertion or the skip
  // below, so later tests do not see it.
  struct Unset {
    ~Unset() { ::unsetenv("WAYLAND_DISPLAY"); }
  } unset;
  // The session kind can already be settled by an earlier test in this process, and then the
  // fallback cannot be reached.
  if (desktop_session::current() != desktop_session::Kind::Wayland)
    GTEST_SKIP() << "this process decided its session before the test set WAYLAND_DISPLAY";

  // No facility is passed, so the binder picks one itself.
  HotkeyBinder binder{SaveClipAction{}};
  host_api::AppHandle app;
  ::testing::internal::CaptureStderr();
  // The first call that needs the facility. The warning appears inside this capture although the
  // binder was built before it, so the choice is made on first use, not in the constructor.
  auto status = binder.status();
  std::string logged = ::testing::internal::GetCapturedStderr();
  const std::string notice =
      "This desktop offers no global-shortcut portal, so the hotkeys work only while an X11 program has the keyboard.";
  EXPECT_EQ(status.notice, std::optional<std::string>(notice));
  EXPECT_NE(logged.find("warning pelko_clips_lib::hotkeys: " + notice + " (" + why_not + ")\n"), std::string::npos)
      << logged;
  EXPECT_TRUE(binder.bind(app, settings::default_settings()));
  // With X11 grabs the status shows the saved text.
  EXPECT_EQ(binder.status().bound[2], std::optional<std::string>("F9"));
}

}  // namespace
