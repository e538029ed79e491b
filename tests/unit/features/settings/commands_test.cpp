/*
 * Calls the settings and profile commands by name through the command table and checks both the
 * reply text and what was left on disk. One settings store serves the commands and the profile
 * store, so a change made by a command can be checked through `store.load()`. Saving reaches a
 * re-bind hook that a test may replace, and the dialog commands reach a fake that answers at once,
 * so no test waits for a user. Replies are JSON text compared as strings, so key order and number
 * forms count too.
 */
#include <gtest/gtest.h>

#include "fake_dialogs.h"
#include "fakes/invoke.h"
#include "features/profiles/profiles.h"
#include "rpc/settings.h"
#include "features/settings/settings_json.h"
#include "temp_home.h"

using namespace pelko;
using json::Json;

namespace {

// Member order matters here: `profiles` is built from `store`, so `store` must be declared first.
// Members are destroyed in reverse order, so the table goes before the two stores its commands
// were registered with.
class SettingsCommands : public test_support::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    rpc::register_settings_commands(table, store, profiles);
  }
  fakes::CapturedReply call(const std::string& name, Json args = Json::object()) {
    return fakes::call(table, name, std::move(args), dialogs.app());
  }
  // Starts from a full default record and replaces top-level keys whole: passing `audio` would
  // drop the default audio fields, not merge with them. A key the record lacks, such as `theme`,
  // is simply added, which lets a test send unknown fields.
  Json settings_with(Json fields) {
    Json s = Json::parse(settings::serialize_settings(settings::default_settings()));
    for (auto it = fields.begin(); it != fields.end(); ++it) s[it.key()] = it.value();
    return Json{{"settings", s}};
  }

  // What the store's re-bind calls; none: nothing is bound.
  settings::SettingsStore::HotkeyRebinder rebinder;
  // The hook is looked up when the store calls it, not when the store is built, so a test can set
  // `rebinder` in its body. The emptiness check is needed because calling an empty `std::function`
  // throws.
  settings::SettingsStore store{[this](const host_api::AppHandle& app) -> std::expected<void, std::string> {
    if (!rebinder) return {};
    return rebinder(app);
  }};
  profiles::ProfileStore profiles{store};
  rpc::CommandTable table;
  test_support::FakeDialogs dialogs;
};

}  // namespace

TEST_F(SettingsCommands, TableHoldsTheTenCommandsWithTheDialogOnesAsTasks) {
  const std::vector<std::pair<std::string, rpc::CommandKind>> expected = {
      {"get_settings", rpc::CommandKind::Sync},        {"set_settings", rpc::CommandKind::Sync},
      {"pick_clip_directory", rpc::CommandKind::Task}, {"profiles_list", rpc::CommandKind::Sync},
      {"profile_save", rpc::CommandKind::Sync},        {"profile_apply", rpc::CommandKind::Sync},
      {"profile_delete", rpc::CommandKind::Sync},      {"profile_duplicate", rpc::CommandKind::Sync},
      {"profile_export", rpc::CommandKind::Task},      {"profile_import", rpc::CommandKind::Task},
  };
  // Equal counts plus a successful lookup of each expected name together show that the table holds
  // no further command.
  EXPECT_EQ(table.names().size(), expected.size());
  for (const auto& [name, kind] : expected) {
    const auto* entry = table.find(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->kind, kind) << name;
  }
}

// Each refusal must come before the command has any effect, which the two checks after the loop
// confirm.
TEST_F(SettingsCommands, ArgumentRefusals) {
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // Only the first bad argument is reported: `profile_duplicate` with no arguments names `from`,
  // and once `from` is given it names `to`.
  const std::vector<Case> cases = {
      {"set_settings", Json::object(),
       "invalid args `settings` for command `set_settings`: command set_settings missing required key settings"},
      {"set_settings", Json{{"settings", nullptr}},
       "invalid args `settings` for command `set_settings`: invalid type: null, expected struct Settings"},
      {"set_settings", Json{{"settings", {{"fps", 60.5}}}},
       "invalid args `settings` for command `set_settings`: invalid type: floating point `60.5`, expected u32"},
      {"profile_save", Json{{"name", 5}},
       "invalid args `name` for command `profile_save`: invalid type: integer `5`, expected a string"},
      {"profile_apply", Json::object(),
       "invalid args `name` for command `profile_apply`: command profile_apply missing required key name"},
      {"profile_delete", Json{{"name", nullptr}},
       "invalid args `name` for command `profile_delete`: invalid type: null, expected a string"},
      {"profile_duplicate", Json::object(),
       "invalid args `from` for command `profile_duplicate`: command profile_duplicate missing required key from"},
      {"profile_duplicate", Json{{"from", "a"}},
       "invalid args `to` for command `profile_duplicate`: command profile_duplicate missing required key to"},
      {"profile_export", Json{{"name", true}},
       "invalid args `name` for command `profile_export`: invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.command, c.args);
    ASSERT_TRUE(reply.answered()) << c.command;
    EXPECT_FALSE(reply.ok()) << c.command;
    EXPECT_EQ(reply.body(), c.error);
  }
  // No refused command got as far as creating the application folder, nor did `profile_export`,
  // the one dialog command in the table, open its dialog.
  EXPECT_FALSE(std::filesystem::exists(app_folder()));
  EXPECT_TRUE(dialogs.calls.empty());
}

// Reading must not write: the defaults are made up in memory and the settings file stays absent.
// The extra argument shows that unknown keys are ignored.
TEST_F(SettingsCommands, GetSettingsOnFirstStartGivesDefaultsWithoutAFile) {
  auto reply = call("get_settings", Json{{"ignored", 1}});
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.body(), settings::serialize_settings(settings::default_settings()));
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(SettingsCommands, SetSettingsSavesStoresTheProfileAndReplies) {
  // One record covers three rules: `fps` is an ordinary change, `theme` is an unknown key to be
  // dropped, and the padded profile name is trimmed for the store's key only.
  auto args = settings_with({{"fps", 30}, {"activeProfile", "  Ranked "}, {"theme", "dark"}});
  auto reply = call("set_settings", args);
  ASSERT_TRUE(reply.ok()) << reply.body();
  // A copy, so erasing `theme` leaves the arguments that were sent as they were.
  auto sent = args["settings"];
  sent.erase("theme");
  EXPECT_EQ(reply.body(), json::to_compact(sent));
  EXPECT_EQ(read(settings_file()), json::to_pretty(sent));  // only the record's keys
  EXPECT_EQ(call("get_settings").body(), reply.body());

  const auto stored = profiles::load_profile_store();
  ASSERT_EQ(stored.count("Ranked"), 1u);
  // The key is `Ranked`, yet the stored record keeps the spaces exactly as they were sent.
  EXPECT_EQ(stored.at("Ranked").active_profile, "  Ranked ");
  EXPECT_EQ(stored.at("Ranked").fps, 30u);
}

TEST_F(SettingsCommands, SetSettingsWithABlankProfileLeavesTheStoreAlone) {
  // A space and a tab trim to nothing, so there is no name to store a profile under and the
  // profiles file is never created.
  ASSERT_TRUE(call("set_settings", settings_with({{"activeProfile", " \t"}})).ok());
  EXPECT_FALSE(std::filesystem::exists(profiles_file()));
}

TEST_F(SettingsCommands, SetSettingsIgnoresAStoreThatCannotBeWritten) {
  // A directory with something in it stands where the profiles file belongs. That blocks the write
  // even for root, which permission bits would not. The settings themselves must still be saved.
  std::filesystem::create_directories(profiles_file() / "blocked");
  auto reply = call("set_settings", settings_with({{"fps", 24}}));
  ASSERT_TRUE(reply.ok()) << reply.body();
  EXPECT_EQ(store.load().fps, 24u);
}

TEST_F(SettingsCommands, SetSettingsReportsAShortcutFailureAfterSaving) {
  std::vector<std::string> bound_with;
  // The hook captures locals of this test but lives in the fixture, which outlasts them, so
  // nothing may trigger a re-bind after the body ends.
  rebinder = [&](const host_api::AppHandle& app) -> std::expected<void, std::string> {
    EXPECT_EQ(app.dialogs, &dialogs);
    // Loading from inside the hook proves the order: by the time shortcuts are bound, the new
    // record can already be read back.
    bound_with.push_back(store.load().record_hotkey);
    return std::unexpected(std::string("record (Nope+F1): that is not a usable shortcut"));
  };
  auto reply = call("set_settings", settings_with({{"recordHotkey", "Nope+F1"}}));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.body(), "Settings saved, but the shortcut failed: record (Nope+F1): that is not a usable shortcut");
  EXPECT_EQ(bound_with, std::vector<std::string>{"Nope+F1"});
  // The failed shortcut undoes nothing: the settings and the active profile both keep `Nope+F1`.
  EXPECT_EQ(store.load().record_hotkey, "Nope+F1");
  EXPECT_EQ(profiles::load_profile_store().at("Default").record_hotkey, "Nope+F1");
}

TEST_F(SettingsCommands, SetSettingsWithoutHomeChangesNothing) {
  // With no home there is nowhere to save, so the command stops before the re-bind. `load` then
  // falls back to the defaults, and its 60 cannot be mistaken for the 1 that was sent.
  unset_home();
  bool bound = false;
  rebinder = [&](const host_api::AppHandle&) -> std::expected<void, std::string> {
    bound = true;
    return {};
  };
  auto reply = call("set_settings", settings_with({{"fps", 1}}));
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(reply.body(), "HOME is not set");
  EXPECT_FALSE(bound);
  EXPECT_EQ(store.load().fps, 60u);
}

TEST_F(SettingsCommands, NewClipDirectoryIsUsedByTheNextCaller) {
  const auto folder = root / "elsewhere" / "clips";
  ASSERT_TRUE(call("set_settings", settings_with({{"clipDirectory", folder.string()}})).ok());
  auto dir = store.clip_directory();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, folder);
}

// Three answers in turn: a cancel replies `null` and saves nothing, a choice saves and returns the
// whole record, and a dialog failure is reported behind a prefix.
TEST_F(SettingsCommands, PickClipDirectory) {
  auto cancelled = call("pick_clip_directory");
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(cancelled.body(), "null");
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  ASSERT_EQ(dialogs.calls.size(), 1u);
  EXPECT_EQ(dialogs.calls[0].kind, "folder");
  EXPECT_EQ(dialogs.calls[0].title, "Choose where Pelko Clips saves recordings");
  EXPECT_TRUE(std::filesystem::is_directory(default_clip_text()));  // the current folder was made

  dialogs.choose(root / "picked");
  auto picked = call("pick_clip_directory");
  ASSERT_TRUE(picked.ok()) << picked.body();
  // Apart from the clip folder the record must still equal the defaults, both in the compact reply
  // and in the indented file.
  auto expected = settings::default_settings();
  expected.clip_directory = (root / "picked").string();
  EXPECT_EQ(picked.body(), settings::serialize_settings(expected));
  EXPECT_EQ(read(settings_file()), settings::serialize_settings_pretty(expected));
  EXPECT_FALSE(std::filesystem::exists(root / "picked"));  // made by the next clip_directory

  dialogs.answer = std::unexpected(std::string("the dialog thread ended"));
  EXPECT_EQ(call("pick_clip_directory").body(), "folder picker failed: the dialog thread ended");
}

TEST_F(SettingsCommands, PickerStillOpensWhenTheClipFolderCannotBeMade) {
  auto s = settings::default_settings();
  // A plain file occupies the clip folder's path, so the folder cannot be created. The user must
  // still be able to pick another one.
  write(root / "taken", "x");
  s.clip_directory = (root / "taken").string();
  ASSERT_TRUE(store.save(s));
  dialogs.choose(root / "new");
  auto reply = call("pick_clip_directory");
  ASSERT_TRUE(reply.ok()) << reply.body();
  EXPECT_EQ(store.load().clip_directory, (root / "new").string());
}

// The steps build on each other, so their order matters. Names come back sorted, and `Default` is
// listed before anything has been saved.
TEST_F(SettingsCommands, ProfileCommandsReplyInTheirForms) {
  EXPECT_EQ(call("profiles_list").body(), R"({"active":"Default","names":["Default"]})");
  EXPECT_EQ(call("profile_save", Json{{"name", " B "}}).body(), R"({"active":"B","names":["B","Default"]})");
  // Saving made B active, but duplicating does not switch to the copy.
  EXPECT_EQ(call("profile_duplicate", Json{{"from", "B"}, {"to", "C"}}).body(),
            R"({"active":"B","names":["B","C","Default"]})");
  auto applied = call("profile_apply", Json{{"name", "Default"}});
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ(applied.body(), settings::serialize_settings(store.load()));
  EXPECT_EQ(store.load().active_profile, "Default");
  // Default was active when deleted, so the active name moves to B, the first of those left.
  EXPECT_EQ(call("profile_delete", Json{{"name", "Default"}}).body(), R"({"active":"B","names":["B","C"]})");
  auto missing = call("profile_apply", Json{{"name", "Z"}});
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.body(), "there is no profile called Z");

  // One path answers both dialogs, so the import reads what the export just wrote. C still exists,
  // hence the imported copy becomes `C (2)`.
  dialogs.choose(root / "c.pcprofile");
  EXPECT_EQ(call("profile_export", Json{{"name", "C"}}).body(), "true");
  EXPECT_EQ(call("profile_import").body(), "\"C (2)\"");
  // A cancelled export replies `false` and a cancelled import `null`, matching the types of their
  // successful replies.
  dialogs.answer = std::optional<std::filesystem::path>();
  EXPECT_EQ(call("profile_export", Json{{"name", "C"}}).body(), "false");
  EXPECT_EQ(call("profile_import").body(), "null");
}
