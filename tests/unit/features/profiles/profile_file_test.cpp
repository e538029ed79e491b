/*
 * Exports stored profiles to files and imports them again, with a fake dialog in place of a real
 * one and a temporary home folder for the store. The fixture first saves two profiles to disk. A
 * test then presets the dialog's answer, calls profile_export or profile_import, and checks the
 * result, often by reading the store or the written file back from disk. Both calls have three
 * outcomes: an error, a success that stands for a cancelled dialog (false, or an empty optional),
 * and a success that did the work. The refusal tests also compare the store file before and after,
 * since a refused import must not touch it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "unit/features/settings/fake_dialogs.h"
#include "features/profiles/profile_file.h"
#include "features/settings/settings_json.h"
#include "unit/features/settings/temp_home.h"

using namespace pelko;
using profiles::Store;

namespace {

class ProfileFiles : public test_support::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    Store store;
    auto s = settings::default_settings();
    // The record's own active_profile differs from its key "Ranked.Night" on purpose: the export
    // test can then tell a record written as stored from one renamed to its key.
    s.active_profile = "stored as";
    s.fps = 144;
    store.emplace("Ranked.Night", s);
    store.emplace("Default", settings::default_settings());
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
    // half-prepared store.
    ASSERT_TRUE(profiles::save_profile_store(store, settings_store.kept_aside()));
  }

  // Builds a valid profile file. The name goes through the JSON writer so that it is quoted and
  // escaped, while extra is pasted in as it is, right after the name, and so has to begin with a
  // comma, as in `, "version2": 7`.
  std::string file_with(const std::string& name, const std::string& extra = "") {
    return R"({"marker": "pelko-clips-profile", "version": 1, "name": )" + json::to_compact(json::Json(name)) + extra +
           R"(, "settings": {"fps": 30}})";
  }

  // Writes the text over the same in.pcprofile each time and imports it through the dialog. The
  // result has two layers, so callers write ** to reach the name: the outer one holds an error or
  // a success, the inner one is empty when the dialog was cancelled.
  std::expected<std::optional<std::string>, std::string> import_text(const std::string& text) {
    write(root / "in.pcprofile", text);
    dialogs.choose(root / "in.pcprofile");
    return profiles::profile_import(profile_store, dialogs.app());
  }

  // A choice stays in force until it is replaced, so one choose() can serve several dialogs.
  // Before the first choose() the fake answers like a user who cancels.
  test_support::FakeDialogs dialogs;
  settings::SettingsStore settings_store;
  // Has to stay below settings_store: members are constructed in the order of declaration, and
  // this one is built from it.
  profiles::ProfileStore profile_store{settings_store};
};

}  // namespace

TEST(ProfileFileNames, KeepLettersDigitsAndSpacesOfAnyScript) {
  // Letters, numbers and spaces stay, and other characters become one underscore each. The count
  // goes by character, not by byte: the four-byte emoji gives a single "_". An empty name leaves
  // just the extension.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Ranked.Night", "Ranked_Night.pcprofile"},
      {"a/b:c*d", "a_b_c_d.pcprofile"},
      {"Ночь 2 \xE2\x85\xA2", "Ночь 2 \xE2\x85\xA2.pcprofile"},  // Roman numeral three: Nl
      {"\xC2\xBD"
       "x\ty",
       "\xC2\xBD"
       "x_y.pcprofile"},  // one half: No; a tab is not a space
      {"", ".pcprofile"},
      {"\xF0\x9F\x8E\xAE", "_.pcprofile"},
  };
  for (const auto& [name, file] : cases) EXPECT_EQ(profiles::default_profile_file_name(name), file) << name;
}

TEST_F(ProfileFiles, ExportWritesTheStoredRecordByteForByte) {
  dialogs.choose(root / "out.pcprofile");
  auto exported = profiles::profile_export(profile_store, dialogs.app(), "Ranked.Night");
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_TRUE(*exported);
  ASSERT_EQ(dialogs.calls.size(), 1u);
  EXPECT_EQ(dialogs.calls[0].title, "Export profile");
  EXPECT_EQ(dialogs.calls[0].suggested_name, "Ranked_Night.pcprofile");
  ASSERT_EQ(dialogs.calls[0].filters.size(), 1u);
  EXPECT_EQ(dialogs.calls[0].filters[0].name, "Pelko Clips profile");
  EXPECT_EQ(dialogs.calls[0].filters[0].extensions, (std::vector<std::string>{"pcprofile", "json"}));

  // The expected text is built from the record on disk. Serialised alone, the settings start at
  // column zero; inside the file they sit one level deeper, so two spaces follow each line break.
  // The first line gets none, because it continues the "settings" line.
  auto stored = profiles::load_profile_store().at("Ranked.Night");
  std::string settings_text = settings::serialize_settings_pretty(stored);
  std::string nested;
  for (char c : settings_text) {
    nested.push_back(c);
    if (c == '\n') nested += "  ";
  }
  // Compares the whole file, which also fixes the key order and the absence of a line break after
  // the last brace.
  EXPECT_EQ(read(root / "out.pcprofile"),
            "{\n  \"marker\": \"pelko-clips-profile\",\n  \"version\": 1,\n  \"name\": "
            "\"Ranked.Night\",\n  \"settings\": " +
                nested + "\n}");
  // Export keeps the inner name as stored and does not replace it with the key "Ranked.Night".
  EXPECT_NE(nested.find("\"activeProfile\": \"stored as\""), std::string::npos);
}

TEST_F(ProfileFiles, ExportRefusalsAndCancel) {
  // "Ranked" is the beginning of a stored name, which is not enough: the lookup needs the full
  // key.
  EXPECT_EQ(profiles::profile_export(profile_store, dialogs.app(), "Ranked").error(),
            "there is no profile called Ranked");
  EXPECT_TRUE(dialogs.calls.empty());  // an unknown name opens no dialog

  // No answer has been set yet, so the dialog counts as cancelled: a success that holds false, not
  // an error.
  auto cancelled = profiles::profile_export(profile_store, dialogs.app(), "Default");
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);

  dialogs.answer = std::unexpected(std::string("no display"));
  EXPECT_EQ(profiles::profile_export(profile_store, dialogs.app(), "Default").error(), "dialog failed: no display");

  // The parent folder does not exist and export does not create it, so the system's error reaches
  // the caller behind the "could not write" prefix.
  dialogs.choose(root / "missing" / "out.pcprofile");
  EXPECT_EQ(profiles::profile_export(profile_store, dialogs.app(), "Default").error(),
            "could not write the profile: No such file or directory (os error 2)");
}

TEST_F(ProfileFiles, ExportImportRoundTrip) {
  dialogs.choose(root / "rt.pcprofile");
  ASSERT_TRUE(profiles::profile_export(profile_store, dialogs.app(), "Ranked.Night"));
  // The dialog still answers with rt.pcprofile, so the import reads the file that was just
  // exported. The original is still stored, hence the suffix "(2)".
  auto imported = profiles::profile_import(profile_store, dialogs.app());
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(**imported, "Ranked.Night (2)");
  auto store = profiles::load_profile_store();
  auto copy = store.at("Ranked.Night (2)");
  EXPECT_EQ(copy.active_profile, "Ranked.Night (2)");
  // Import sets the inner name to the new key, while the original still says "stored as".
  // Levelling that one field lets the comparison below show that the rest of the settings survived
  // the trip.
  copy.active_profile = store.at("Ranked.Night").active_profile;
  EXPECT_EQ(settings::serialize_settings(copy), settings::serialize_settings(store.at("Ranked.Night")));
  EXPECT_EQ(dialogs.calls.back().title, "Import a profile");
  EXPECT_EQ(dialogs.calls.back().kind, "open");
}

TEST_F(ProfileFiles, ImportPicksTheFirstFreeName) {
  // The calls build on each other: the name is trimmed before the search for a free one, so "
  // Clip  " takes "Clip" and the next two imports have to count up.
  EXPECT_EQ(**import_text(file_with("  Clip  ")), "Clip");
  EXPECT_EQ(**import_text(file_with("Clip")), "Clip (2)");
  EXPECT_EQ(**import_text(file_with("Clip")), "Clip (3)");
  EXPECT_EQ(profiles::load_profile_store().at("Clip").fps, 30u);

  // A gap: only "(2)" taken gives the plain name; plain and "(2)" taken give "(3)".
  auto store = profiles::load_profile_store();
  store.erase("Clip");
  store.erase("Clip (3)");
  ASSERT_TRUE(profiles::save_profile_store(store, settings_store.kept_aside()));
  EXPECT_EQ(**import_text(file_with("Clip")), "Clip");
  EXPECT_EQ(**import_text(file_with("Clip")), "Clip (3)");

  // 48 bytes is the longest name accepted; ImportRefusals shows 49 being turned away. The limit
  // applies to the name in the file, before a suffix is added.
  const std::string long_name(48, 'n');
  EXPECT_EQ(**import_text(file_with(long_name)), long_name);
  EXPECT_EQ(**import_text(file_with(long_name)), long_name + " (2)");  // 52 bytes: suffixes are not limited
}

TEST_F(ProfileFiles, ImportRefusals) {
  const std::string not_ours = "that is not a Pelko Clips profile file";
  struct Case {
    std::string text;
    std::string error;
  };
  // The marker must match exactly, including case and spaces. The version must be a whole number
  // that is not negative, so "1", 1.0 and -1 fail. A repeated key, a bad settings value, text
  // after the object, an array without its settings and a bare settings file get the same answer.
  // The last two cases are well-formed and fail on the name alone.
  const std::vector<Case> cases = {
      {R"({"marker": "Pelko-Clips-Profile", "version": 1, "name": "x", "settings": {}})", not_ours},
      {R"({"marker": "pelko-clips-profile ", "version": 1, "name": "x", "settings": {}})", not_ours},
      {R"({"marker": "pelko-clips-profile", "version": "1", "name": "x", "settings": {}})", not_ours},
      {R"({"marker": "pelko-clips-profile", "name": "x", "settings": {}})", not_ours},
      {R"({"marker": "pelko-clips-profile", "version": 1.0, "name": "x", "settings": {}})", not_ours},
      {R"({"marker": "pelko-clips-profile", "version": -1, "name": "x", "settings": {}})", not_ours},
      {R"({"marker": "pelko-clips-profile", "marker": "pelko-clips-profile", "version": 1, "name": "x", "settings": {}})",
       not_ours},
      {R"({"marker": "pelko-clips-profile", "version": 1, "name": "x", "settings": {"fps": -1}})", not_ours},
      {R"({"marker": "pelko-clips-profile", "version": 1, "name": "x", "settings": {}} [])", not_ours},
      {R"(["pelko-clips-profile", 1, "x"])", not_ours},
      {settings::serialize_settings_pretty(settings::default_settings()), not_ours},
      {R"({"marker": "pelko-clips-profile", "version": 1, "name": "  ", "settings": {}})", "a profile needs a name"},
      {R"({"marker": "pelko-clips-profile", "version": 1, "name": ")" + std::string(49, 'x') + R"(", "settings": {}})",
       "that profile name is too long"},
  };
  // The file's exact bytes are kept, so that even a rewrite with the same profiles in another
  // layout would show up below.
  const std::string before = read(profiles_file());
  for (const auto& c : cases) {
    auto r = import_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  EXPECT_EQ(read(profiles_file()), before);

  // The byte FF cannot occur in UTF-8. The file is refused while it is being read, so the message
  // differs from the one for a readable file of the wrong kind.
  write(root / "bad.pcprofile", "{\"marker\": \"\xFF\"}");
  dialogs.choose(root / "bad.pcprofile");
  EXPECT_EQ(profiles::profile_import(profile_store, dialogs.app()).error(),
            "could not read the file: stream did not contain valid UTF-8");
  dialogs.choose(root / "none.pcprofile");
  EXPECT_EQ(profiles::profile_import(profile_store, dialogs.app()).error(),
            "could not read the file: No such file or directory (os error 2)");
  dialogs.answer = std::unexpected(std::string("gone"));
  EXPECT_EQ(profiles::profile_import(profile_store, dialogs.app()).error(), "dialog failed: gone");
  // An answer without a path is a cancel, unlike the failed dialog just above: the import succeeds
  // and the name inside is empty.
  dialogs.answer = std::optional<std::filesystem::path>();
  auto cancelled = profiles::profile_import(profile_store, dialogs.app());
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(cancelled->has_value());
}

// What the dialog may name besides a profile file: each answers at once with its error.
TEST_F(ProfileFiles, ImportRefusesWhatIsNoSmallRegularFile) {
  // Opening a pipe for reading normally waits until someone opens it for writing, and nobody does
  // here.
  ASSERT_EQ(::mkfifo((root / "fifo.pcprofile").c_str(), 0600), 0);
  std::filesystem::create_directory(root / "folder.pcprofile");
  // A valid profile followed by blanks, which JSON allows, so nothing but the size can refuse it.
  // The blanks alone come to 1048576 bytes, and the profile text pushes the file over the limit.
  write(root / "huge.pcprofile", file_with("huge") + std::string(1 << 20, ' '));
  const std::string not_regular = "could not read the file: not a regular file";
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {root / "fifo.pcprofile", not_regular},
      {"/dev/zero", not_regular},
      {root / "folder.pcprofile", not_regular},
      {root / "huge.pcprofile", "could not read the file: larger than 1048576 bytes"},
  };
  const std::string before = read(profiles_file());
  for (const auto& [path, error] : cases) {
    dialogs.choose(path);
    // Shared with the detached thread, which may still be running when the wait times out and this
    // scope ends; the promise must live until the thread is done with it.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto app = dialogs.app();
    // On a thread of its own: a blocking open or an endless read fails the test instead of hanging it.
    std::thread([answer, app, &profiles = profile_store] {
      auto r = profiles::profile_import(profiles, app);
      answer->set_value(r ? "imported" : r.error());
    }).detach();
    auto result = answer->get_future();
    // ASSERT leaves the test here on a timeout. Going on to result.get() would wait for the same
    // stuck import.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready) << path << " holds the import";
    EXPECT_EQ(result.get(), error) << path;
  }
  EXPECT_EQ(read(profiles_file()), before);
}

TEST_F(ProfileFiles, ImportAcceptsAnyVersionExtraKeysAndTheArrayForm) {
  // The version stays 1 here; the extra key "version2" is skipped, not refused. The next import
  // changes the version itself.
  EXPECT_EQ(**import_text(file_with("v7", R"(, "version2": 7)")), "v7");
  EXPECT_EQ(**import_text(R"({"marker": "pelko-clips-profile", "version": 7, "name": "seven", "settings": {}})"),
            "seven");
  // The array form gives marker, version, name and settings by position. 4294967295 is the largest
  // value of an unsigned 32-bit number, and an empty array is accepted as settings.
  EXPECT_EQ(**import_text(R"(["pelko-clips-profile", 4294967295, "arr", []])"), "arr");
}

// An import on a task thread and profile commands on the main thread share the
// store; neither may drop the other's entries.
TEST_F(ProfileFiles, ImportsBesideProfileSavesKeepEveryEntry) {
  write(root / "in.pcprofile", file_with("Imported"));
  // The thread gets a fake of its own, because a fake records its calls and would otherwise be
  // shared between threads.
  test_support::FakeDialogs import_dialogs;
  import_dialogs.choose(root / "in.pcprofile");
  std::thread importer([&] {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(profiles::profile_import(profile_store, import_dialogs.app()));
  });
  // These names differ from one another, and the repeated import gets a new suffix each round, so
  // no write replaces an earlier entry on purpose.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(profiles::profile_save(profile_store, "Saved " + std::to_string(i)));
  importer.join();
  // Two profiles from SetUp and twenty from each thread make 42. If one thread saved a store it
  // had loaded before the other's write, the count would be lower.
  EXPECT_EQ(profiles::load_profile_store().size(), 2u + 20u + 20u);
}
