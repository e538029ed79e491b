/*
 * Calls the hotkey commands by name through a command table and compares the reply bodies, so
 * argument reading, error texts and the status JSON are covered together. The commands act on a
 * binder over a fake facility and on a settings store that yields the defaults. Tests rig the
 * facility before a call and count what it holds afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fakes/config_home.h"
#include "fakes/invoke.h"
#include "rpc/hotkeys.h"
#include "features/hotkeys/hotkeys.h"
#include "unit/features/hotkeys/fakes.h"

using namespace pelko;
using pelko::hotkeys::testing::FakeFacility;

namespace {

// No settings file: the saved settings are the defaults.
class HotkeyCommands : public ::testing::Test {
 protected:
  // Shared by the whole suite and created before the first fixture, so it is in place when a
  // settings store is constructed.
  static void SetUpTestSuite() { config_home = new fakes::PrivateConfigHome("hotkeys"); }
  static void TearDownTestSuite() {
    delete config_home;
    config_home = nullptr;
  }
  static inline fakes::PrivateConfigHome* config_home = nullptr;
  void SetUp() override {
    auto f = std::make_unique<FakeFacility>();
    // The raw pointer is kept before ownership moves to the binder, and is valid as long as the
    // binder is.
    facility = f.get();
    binder = std::make_unique<hotkeys::HotkeyBinder>(hotkeys::SaveClipAction{}, std::move(f));
    // The table is declared after the binder and the settings, so it is destroyed before what its
    // commands work on.
    rpc::register_hotkey_commands(table, *binder, settings);
  }

  settings::SettingsStore settings;
  std::unique_ptr<hotkeys::HotkeyBinder> binder;
  rpc::CommandTable table;
  FakeFacility* facility = nullptr;
};

TEST_F(HotkeyCommands, ApplyBindsTheSavedCombinations) {
  auto reply = fakes::call(table, "apply_hotkeys");
  ASSERT_TRUE(reply.ok()) << reply.body();
  // A command without a result replies with JSON null; a failed one replies with the bare error
  // text.
  EXPECT_EQ(reply.body(), "null");
  EXPECT_EQ(facility->held.size(), 4u);

  // Emptied by hand so that the count below can only come from the second call.
  facility->held.clear();
  facility->taken_elsewhere.push_back(*hotkeys::parse_shortcut("Alt+F8"));
  reply = fakes::call(table, "apply_hotkeys");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.body(), "Alt+F8: held by another program");
  // Three of four remain: the refused combination does not undo the others.
  EXPECT_EQ(facility->held.size(), 3u);
}

TEST_F(HotkeyCommands, ValidateReadsItsTextArgument) {
  // Nothing was bound before this call. The four combinations counted at the end come from
  // validation putting the saved settings in force when it finishes.
  EXPECT_EQ(fakes::call(table, "validate_hotkey", {{"combo", "Alt+F9"}}).body(), "null");
  EXPECT_EQ(fakes::call(table, "validate_hotkey", {{"combo", "Alt+"}}).body(), "Alt+ is already taken by another app");
  auto missing = fakes::call(table, "validate_hotkey");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.body(),
            "invalid args `combo` for command `validate_hotkey`: command validate_hotkey missing required key combo");
  auto number = fakes::call(table, "validate_hotkey", {{"combo", 5}});
  ASSERT_FALSE(number.ok());
  // Only the prefix is compared, which names the argument and the command; the detail after it is
  // left open.
  EXPECT_NE(number.body().find("invalid args `combo` for command `validate_hotkey`: "), std::string::npos);
  EXPECT_EQ(facility->held.size(), 4u);
}

// A second running copy: the keys the first one holds fail here, and the page learns
// which, instead of offering a hotkey that reaches the other copy.
TEST_F(HotkeyCommands, TheStatusNamesWhatFailedAndWhatIsBound) {
  facility->taken_elsewhere.push_back(*hotkeys::parse_shortcut("F9"));
  ASSERT_FALSE(fakes::call(table, "apply_hotkeys").ok());
  // A refused action stays in "bound" as null, while the others show their text as saved.
  EXPECT_EQ(fakes::call(table, "hotkey_status").body(),
            R"({"notice":null,"failures":"F9: held by another program","bound":{"recordHotkey":"Alt+F9",)"
            R"("toggleBufferHotkey":"Alt+F8","saveClipHotkey":null,"showHotkey":"Alt+F10"}})");
  facility->taken_elsewhere.clear();
  // The status describes the latest bind, so a success clears the earlier failure.
  ASSERT_TRUE(fakes::call(table, "apply_hotkeys").ok());
  EXPECT_NE(fakes::call(table, "hotkey_status").body().find(R"("failures":null)"), std::string::npos);
}

}  // namespace
