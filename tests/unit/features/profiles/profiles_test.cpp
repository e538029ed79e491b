/*
 * Checks the rules for profile names, the reading and writing of the store file, and the
 * operations that list, seed, save, apply, delete and duplicate profiles. Two files under a
 * temporary home carry the state: the store with its named records, and the current settings,
 * which hold the name of the active profile. Most operation tests prepare both with given(), call
 * one operation, then compare the returned listing or record with what is read back from disk.
 * Distinct fps values show which record a result came from.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "features/profiles/profiles.h"
#include "rpc/settings.h"
#include "features/settings/settings_json.h"
#include "unit/features/settings/temp_home.h"

using namespace pelko;
using profiles::Store;

namespace {

class Profiles : public test_support::TempHome {
 protected:
  // Stores the named default records and makes `active` current.
  void given(std::vector<std::string> names, const std::string& active) {
    Store store;
    for (const auto& n : names) {
      auto s = settings::default_settings();
      s.active_profile = n;
      // Numbers the records in the order given: for {"A", "B"}, A gets 1 and B gets 2. The current
      // settings get 99 below, so a test can tell a stored record from the current one by its fps.
      s.fps = static_cast<std::uint32_t>(store.size() + 1);
      store.emplace(n, s);
    }
    // The store and the current settings are saved separately, so the active name need not be
    // among the stored ones; the seeding test relies on that.
    ASSERT_TRUE(profiles::save_profile_store(store, settings_store.kept_aside()));
    auto current = settings::default_settings();
    current.active_profile = active;
    current.fps = 99;
    ASSERT_TRUE(settings_store.save(current));
  }
  std::vector<std::string> stored_names() {
    std::vector<std::string> out;
    // Loads from disk on each call, so it shows what was really saved, in the order in which the
    // store iterates.
    for (const auto& [n, _] : profiles::load_profile_store()) out.push_back(n);
    return out;
  }
  // What the settings store's re-bind calls; none: nothing is bound.
  settings::SettingsStore::HotkeyRebinder rebinder;
  // The lambda looks at rebinder when it is called, not when the store is built, so a test can set
  // it later. An empty one counts as a successful re-bind.
  settings::SettingsStore settings_store{[this](const host_api::AppHandle& app) -> std::expected<void, std::string> {
    if (!rebinder) return {};
    return rebinder(app);
  }};
  // Built from settings_store and therefore declared after it.
  profiles::ProfileStore profile_store{settings_store};
};

}  // namespace

TEST(ProfileNames, CheckTrimsAndCountsBytes) {
  struct Case {
    std::string text;
    std::string result;  // the name, or the error
    bool ok;
  };
  const std::string e3 = "\xE2\x82\xAC";  // three bytes
  std::string sixteen, seventeen;
  // Tells bytes from characters: 16 signs of three bytes make 48 and pass, 17 make 51 and fail,
  // though both are far below 48 characters.
  for (int i = 0; i < 16; ++i) sixteen += e3;
  seventeen = sixteen + e3;
  // Trimming covers Unicode blanks too: the no-break space, the ideographic space and the line
  // separator go. The length counts after trimming, so two blanks, 48 letters and one blank pass
  // although they are 51 bytes. One literal is split because a hex escape takes in every hex digit
  // that follows, and the "a" of "a b" is one.
  const std::vector<Case> cases = {
      {"  Ranked  ", "Ranked", true},
      {" \t  \t", "a profile needs a name", false},
      {"", "a profile needs a name", false},
      {std::string(48, 'a'), std::string(48, 'a'), true},
      {std::string(49, 'a'), "that profile name is too long", false},
      {sixteen, sixteen, true},
      {seventeen, "that profile name is too long", false},
      {"Night\xC2\xA0", "Night", true},
      {"\xE3\x80\x80"
       "a b"
       "\xE2\x80\xA8",
       "a b", true},
      {"a/b.\"c\"", "a/b.\"c\"", true},
      {"  " + std::string(48, 'x') + " ", std::string(48, 'x'), true},
  };
  for (const auto& c : cases) {
    auto r = profiles::check_profile_name(c.text);
    // Must be fatal: the next line reads the value or the error according to c.ok, and the wrong
    // one of the two may not be touched.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? *r : r.error(), c.result) << c.text;
  }
}

TEST_F(Profiles, StoreReadingRules) {
  struct Case {
    std::string text;
    std::vector<std::string> names;  // empty: an empty store
  };
  // The store may be an object with "profiles" or an array holding just the map; unknown keys
  // beside it are skipped. One defect anywhere, such as a text for fps, empties the whole result.
  // Names come out in byte order: capitals before small letters, "al" before "alpha", and "Ünder"
  // last because its first byte lies above ASCII.
  const std::vector<Case> cases = {
      {R"({"profiles": {"b": {}, "a": {}}})", {"a", "b"}},
      {R"({"x": 1, "profiles": {"Zed": {}, "alpha": {}, "Ünder": {}, "al": {}}})", {"Zed", "al", "alpha", "Ünder"}},
      {R"([{"a": {}}])", {"a"}},
      {R"([{"a": {}}, {}])", {}},
      {R"([])", {}},
      {R"({"profiles": {"a": {}}} x)", {}},
      {R"({})", {}},
      {R"({"profiles": {}, "profiles": {}})", {}},
      {R"({"profiles": []})", {}},
      {R"({"profiles": {"a": {"fps": "x"}}})", {}},
      {"{\"profiles\": {\"\xFF\": {}}}", {}},
  };
  for (const auto& c : cases) {
    write(profiles_file(), c.text);
    std::vector<std::string> names;
    for (const auto& [n, _] : profiles::load_profile_store()) names.push_back(n);
    EXPECT_EQ(names, c.names) << c.text;
    // Loading never repairs or replaces the file, even when it could not be parsed.
    EXPECT_EQ(read(profiles_file()), c.text);
  }
  // A profile name that occurs twice is allowed and the later record wins, whereas a repeated
  // "profiles" key, as in the table above, empties the store.
  write(profiles_file(), R"({"profiles": {"a": {"fps": 1}, "a": {"fps": 2}}})");
  EXPECT_EQ(profiles::load_profile_store().at("a").fps, 2u);
}

TEST_F(Profiles, StoreFileLayout) {
  EXPECT_EQ(profiles::serialize_profile_store({}), "{\n  \"profiles\": {}\n}");
  Store one;
  one.emplace("A", settings::default_settings());
  const std::string text = profiles::serialize_profile_store(one);
  // rfind with position 0 can match at the start alone, so a result of 0 means "begins with".
  EXPECT_EQ(text.rfind("{\n  \"profiles\": {\n    \"A\": {\n      \"clipDirectory\": ", 0), 0u) << text;
  EXPECT_NE(text.find("\n        \"presets\": []\n      }\n    }\n  }\n}"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '}');
  // Parsing the text and writing it again must give the same bytes, so a load followed by a save
  // leaves the file's content unchanged.
  auto back = profiles::parse_profile_store(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(profiles::serialize_profile_store(*back), text);
}

TEST_F(Profiles, WithoutHomeTheStoreIsEmptyAndCannotBeWritten) {
  // Without a home folder, reading falls back to an empty store while writing reports an error.
  // The listing still names an active profile, although it has no names to offer.
  unset_home();
  EXPECT_TRUE(profiles::load_profile_store().empty());
  EXPECT_EQ(profiles::save_profile_store({}, settings_store.kept_aside()).error(), "HOME is not set");
  auto listing = profiles::profiles_list(profile_store);
  EXPECT_TRUE(listing.names.empty());
  EXPECT_EQ(listing.active, "Default");
}

TEST_F(Profiles, SeedingOnFirstStartWritesBothFiles) {
  profiles::seed_default_profile(profile_store);
  EXPECT_EQ(stored_names(), std::vector<std::string>{"Default"});
  EXPECT_TRUE(std::filesystem::exists(settings_file()));
  EXPECT_EQ(rpc::serialize_profile_listing(profiles::profiles_list(profile_store)),
            R"({"active":"Default","names":["Default"]})");

  // A store that holds profiles is left alone.
  given({"x"}, "y");
  profiles::seed_default_profile(profile_store);
  EXPECT_EQ(stored_names(), std::vector<std::string>{"x"});
}

// One bad field in one profile makes the whole file unreadable: the seeding that
// follows keeps it aside instead of replacing every profile with "Default", and with
// it a settings.json that could not be read either.
TEST_F(Profiles, SeedingKeepsUnreadableFilesAside) {
  // "Ranked" is fine by itself; the text in Night's fps is what spoils the file. Keeping the exact
  // text matters, because it is compared with the kept copy below.
  const std::string store_text = R"({"profiles": {"Ranked": {"fps": 144}, "Night": {"fps": "sixty"}}})";
  const std::string settings_text = R"({"bitrateMbps": "lots"})";
  write(profiles_file(), store_text);
  write(settings_file(), settings_text);
  profiles::seed_default_profile(profile_store);
  EXPECT_EQ(stored_names(), std::vector<std::string>{"Default"});

  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(app_folder())) {
    const std::string name = e.path().filename().string();
    // What follows ".unreadable-" is not predictable here, so the name is cut there and joined
    // with the file's content. The newly written files have no such mark and are skipped.
    if (name.find(".unreadable-") == std::string::npos) continue;
    kept.push_back(name.substr(0, name.find(".unreadable-")) + " " + read(e.path()));
  }
  // A directory iterator gives no fixed order, so the list is sorted before it is compared.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"profiles.json " + store_text, "settings.json " + settings_text}));
  const auto notices = settings_store.kept_aside().take();
  // Fatal, because the lines below index both entries. The notice about the profiles comes before
  // the one about the settings.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].rfind("profiles.json could not be read, so the profiles started afresh; the file is kept as " +
                                 profiles_file().string() + ".unreadable-",
                             0),
            0u)
      << notices[0];
  EXPECT_EQ(notices[1].rfind("settings.json could not be read, so the defaults were used; the file is kept as ", 0), 0u)
      << notices[1];
}

TEST_F(Profiles, SeedingNamesBlankProfilesDefaultAndKeepsOtherTextsAsTheyAre) {
  auto s = settings::default_settings();
  s.active_profile = "   ";
  ASSERT_TRUE(settings_store.save(s));
  profiles::seed_default_profile(profile_store);
  EXPECT_EQ(stored_names(), std::vector<std::string>{"Default"});
  // The replacement name is also written to the current settings, so the active name and the
  // seeded profile agree.
  EXPECT_EQ(settings_store.load().active_profile, "Default");

  // With the store file gone the next call starts from nothing again. This time profiles_list is
  // called without a seeding call before it, and the name keeps its trailing blank: a text that is
  // not blank is not trimmed here, unlike in profile_save.
  std::filesystem::remove(profiles_file());
  s.active_profile = "Night ";
  ASSERT_TRUE(settings_store.save(s));
  EXPECT_EQ(profiles::profiles_list(profile_store).names, std::vector<std::string>{"Night "});
}

TEST_F(Profiles, SaveStoresAndActivatesTheTrimmedName) {
  given({"Default"}, "Default");
  auto listing = profiles::profile_save(profile_store, "  Ranked ");
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(rpc::serialize_profile_listing(*listing), R"({"active":"Ranked","names":["Default","Ranked"]})");
  // The new record is taken from the current settings, which given() marked with fps 99, and its
  // inner name is set to the trimmed key.
  EXPECT_EQ(profiles::load_profile_store().at("Ranked").fps, 99u);
  EXPECT_EQ(profiles::load_profile_store().at("Ranked").active_profile, "Ranked");

  // Saving over a stored name replaces its record.
  auto current = settings_store.load();
  current.fps = 5;
  ASSERT_TRUE(settings_store.save(current));
  ASSERT_TRUE(profiles::profile_save(profile_store, "Ranked"));
  EXPECT_EQ(profiles::load_profile_store().at("Ranked").fps, 5u);
  EXPECT_EQ(profiles::profile_save(profile_store, " ").error(), "a profile needs a name");
}

TEST_F(Profiles, ApplyTakesTheStoredRecordUnderItsExactName) {
  given({"A", "B"}, "A");
  // Apply does not trim, unlike save: " B" is looked up as it stands, which is why the message has
  // two blanks before the B.
  EXPECT_EQ(profiles::profile_apply(profile_store, " B", {}).error(), "there is no profile called  B");
  int rebinds = 0;
  // Counts the calls and always fails. Apply must still succeed, so a hotkey that cannot be bound
  // does not stop a profile from being applied.
  rebinder = [&](const host_api::AppHandle&) -> std::expected<void, std::string> {
    ++rebinds;
    return std::unexpected(std::string("ignored"));
  };
  auto applied = profiles::profile_apply(profile_store, "B", {});
  ASSERT_TRUE(applied) << applied.error();
  // B was the second record given, hence 2. The same value read from the settings store below
  // shows that apply also saved the record as the current settings.
  EXPECT_EQ(applied->fps, 2u);
  EXPECT_EQ(applied->active_profile, "B");
  EXPECT_EQ(rebinds, 1);
  EXPECT_EQ(settings_store.load().fps, 2u);
}

TEST_F(Profiles, DeleteRules) {
  given({"only"}, "only");
  // The rule about the last profile is checked before the lookup: "missing" is not stored, yet the
  // answer is about keeping one.
  EXPECT_EQ(profiles::profile_delete(profile_store, "missing").error(), "keep at least one profile");

  given({"A", "B", "C"}, "A");
  EXPECT_EQ(profiles::profile_delete(profile_store, "a").error(), "there is no profile called a");
  // Deleting the active profile hands its role to the first one left, here B.
  auto listing = profiles::profile_delete(profile_store, "A");
  ASSERT_TRUE(listing);
  EXPECT_EQ(rpc::serialize_profile_listing(*listing), R"({"active":"B","names":["B","C"]})");
  EXPECT_EQ(settings_store.load().fps, 99u);  // only the name moved

  given({"A", "B", "C"}, "C");
  // The successor is the first name in the store, not the neighbour of the deleted one: after C
  // goes, A becomes active and not B.
  listing = profiles::profile_delete(profile_store, "C");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->active, "A");

  given({"A", "B"}, "A");
  // B is not active, so deleting it leaves the active name alone.
  listing = profiles::profile_delete(profile_store, "B");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->active, "A");
}

TEST_F(Profiles, DuplicateRules) {
  given({"A", "B"}, "A");
  EXPECT_EQ(profiles::profile_duplicate(profile_store, "A", std::string(49, 'x')).error(),
            "that profile name is too long");
  EXPECT_EQ(profiles::profile_duplicate(profile_store, "Z", "new").error(), "there is no profile called Z");
  // The new name is trimmed before it is compared, so " A " collides with the very profile being
  // copied.
  EXPECT_EQ(profiles::profile_duplicate(profile_store, "A", " A ").error(), "a profile called A already exists");
  EXPECT_EQ(profiles::profile_duplicate(profile_store, "A", "B").error(), "a profile called B already exists");
  // The copy comes from the stored record B, so it has fps 2 and not the current 99. Its inner
  // name becomes "Copy", and the active profile stays A: duplicating does not switch to the copy.
  auto listing = profiles::profile_duplicate(profile_store, "B", " Copy ");
  ASSERT_TRUE(listing);
  EXPECT_EQ(rpc::serialize_profile_listing(*listing), R"({"active":"A","names":["A","B","Copy"]})");
  const auto copy = profiles::load_profile_store().at("Copy");
  EXPECT_EQ(copy.fps, 2u);
  EXPECT_EQ(copy.active_profile, "Copy");
  EXPECT_EQ(settings_store.load().active_profile, "A");
}
