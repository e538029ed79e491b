/*
 * Drives a settings store through real files in a temporary home and compares what it returns,
 * what lies on disk and what a newly built store reads back. Tests save a record or write raw
 * bytes, then load, update or ask for the clip folder; restart() comes between steps where the
 * file rather than the cache has to answer. Later tests hand the store a fake asset scope to
 * follow its folder grants, and check what a save does with a file that could not be read.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "features/settings/settings_json.h"
#include "temp_home.h"

using namespace pelko;
namespace fsys = std::filesystem;

namespace {

class SettingsStore : public test_support::TempHome {
 protected:
  // A new store, as at the program's next start: its cache is empty.
  void restart() { store = std::make_unique<settings::SettingsStore>(); }

  // Built together with the fixture, before SetUp() points the environment at the temporary
  // folder. The tests therefore count on the store looking up its paths at the time of a call, and
  // some change the environment under a living store.
  std::unique_ptr<settings::SettingsStore> store = std::make_unique<settings::SettingsStore>();
};

}  // namespace

TEST_F(SettingsStore, FirstRunGivesDefaultsAndCreatesNothing) {
  const auto s = store->load();
  EXPECT_EQ(settings::serialize_settings(s), settings::serialize_settings(settings::default_settings()));
  // TempHome creates the home folder but not the config folder, so a missing app folder shows that
  // load() made nothing.
  EXPECT_FALSE(fsys::exists(app_folder()));
}

TEST_F(SettingsStore, SaveWritesTheIndentedRecordAndServesItFromTheCache) {
  auto s = settings::default_settings();
  s.fps = 144;
  // Needs the defaults to hold at least one audio source.
  s.audio.sources[0].volume = 0.1f;
  ASSERT_TRUE(store->save(s));
  // On disk the record has the indented form, compared byte for byte; the other comparisons of
  // whole records use the compact form.
  EXPECT_EQ(read(settings_file()), settings::serialize_settings_pretty(s));
  EXPECT_EQ(store->load().fps, 144u);

  // Edits of the file while running are not seen; a restart (empty cache) sees them.
  write(settings_file(), R"({"fps": 24})");
  EXPECT_EQ(store->load().fps, 144u);
  restart();
  // The file names a single key and still loads: absent keys do not make it unreadable.
  EXPECT_EQ(store->load().fps, 24u);
}

TEST_F(SettingsStore, BrokenFilesGiveDefaultsAndStayUntouched) {
  // In order: JSON cut short, a number given as a string, a second value after the first, a byte
  // order mark ahead of the JSON, a byte that is not UTF-8, a repeated key and an empty file. The
  // readable part of such a file is not salvaged; the whole record falls back to the defaults.
  const std::vector<std::string> broken = {
      "{\"fps\": ",
      R"({"fps": "60"})",
      R"({"fps": 30} {})",
      "\xEF\xBB\xBF{\"fps\": 30}",
      "{\"codec\": \"\xFF\"}",
      R"({"fps": 30, "fps": 31})",
      "",
  };
  const auto defaults = settings::serialize_settings(settings::default_settings());
  for (const auto& bytes : broken) {
    write(settings_file(), bytes);
    // A new store per case, so the result comes from the bytes just written and not from what an
    // earlier case left in the cache.
    restart();
    EXPECT_EQ(settings::serialize_settings(store->load()), defaults) << bytes;
    // Loading leaves the bytes where they are; moving such a file aside is the business of the
    // next save.
    EXPECT_EQ(read(settings_file()), bytes);
  }
}

TEST_F(SettingsStore, FailedWriteKeepsTheCacheAndLeavesNoTemporaryFile) {
  // This save puts 50 into the cache, the value that must outlive the failed save of 10.
  auto first = settings::default_settings();
  first.fps = 50;
  ASSERT_TRUE(store->save(first));
  // A folder in the file's place makes the rename fail, even for root.
  fsys::remove(settings_file());
  fsys::create_directories(settings_file() / "keep");
  auto second = first;
  second.fps = 10;
  auto saved = store->save(second);
  ASSERT_FALSE(saved);
  // rfind() from position 0 can match at the start alone, so this is a prefix check; the system's
  // reason after the colon is left open.
  EXPECT_EQ(saved.error().rfind("could not write " + settings_file().string() + ": ", 0), 0u) << saved.error();
  EXPECT_EQ(store->load().fps, 50u);
  // The one entry is the folder named settings.json. Its child is not counted, as the iterator
  // does not descend; a temporary file left beside it would make two.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fsys::directory_iterator(app_folder())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(SettingsStore, UnusableFolderIsReported) {
  // A regular file takes the place of the config root, so creating a folder beneath it fails with
  // ENOTDIR, which is 20 on Linux.
  write(root / "file", "x");
  ::setenv("XDG_CONFIG_HOME", (root / "file").c_str(), 1);
  auto saved = store->save(settings::default_settings());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(),
            "could not create " + (root / "file" / "Pelko Clips").string() + ": Not a directory (os error 20)");
}

TEST_F(SettingsStore, WithoutHomeLoadGivesDefaultsAndSaveFails) {
  unset_home();
  // load() reports no error: without a home the record still arrives, with an empty clip folder,
  // while save() and clip_directory() give the reason.
  EXPECT_EQ(store->load().clip_directory, "");
  EXPECT_EQ(store->save(settings::default_settings()).error(), "HOME is not set");
  EXPECT_EQ(store->clip_directory().error(), "HOME is not set");
}

TEST_F(SettingsStore, UpdateChangesTheLoadedRecordAndSavesIt) {
  auto s = settings::default_settings();
  s.codec = "hevc";
  ASSERT_TRUE(store->save(s));
  // The callback edits the record in place, and update() saves it and returns the result. The
  // codec in that result comes from the earlier save, the clip folder from the callback.
  auto updated = store->update([](settings::Settings& r) { r.clip_directory = "/srv/clips"; });
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->codec, "hevc");
  restart();
  EXPECT_EQ(store->load().clip_directory, "/srv/clips");
}

TEST_F(SettingsStore, ClipDirectoryRules) {
  // Blank: the default folder, created on first use.
  auto s = settings::default_settings();
  // Whitespace alone counts as unset, whereas the leading space of " a" below belongs to the
  // folder's name.
  s.clip_directory = " \t ";
  ASSERT_TRUE(store->save(s));
  auto dir = store->clip_directory();
  ASSERT_TRUE(dir) << dir.error();
  // With no user-dirs.dirs in the config folder, the default lies under Videos in the home folder.
  EXPECT_EQ(dir->string(), default_clip_text());
  EXPECT_TRUE(fsys::is_directory(*dir));

  // A configured folder is taken verbatim, spaces included, and made with its parents.
  s.clip_directory = (root / " a" / "b ").string();
  ASSERT_TRUE(store->save(s));
  dir = store->clip_directory();
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->string(), s.clip_directory);
  EXPECT_TRUE(fsys::is_directory(*dir));

  // A file in the folder's place.
  write(root / "taken", "x");
  s.clip_directory = (root / "taken").string();
  // save() accepts a path that cannot serve as a folder; the error comes from clip_directory(),
  // which tries to create it.
  ASSERT_TRUE(store->save(s));
  dir = store->clip_directory();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().rfind("could not create " + s.clip_directory + ": ", 0), 0u) << dir.error();
}

TEST_F(SettingsStore, DefaultClipFolderFollowsTheXdgVideosFolder) {
  // $HOME inside the quoted value has to be expanded, and the app's own folder name is then
  // appended to the result.
  write(config / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
  EXPECT_EQ(settings::default_settings().clip_directory, (home / "Filme" / "Pelko Clips").string());
}

// Read-modify-writes from several threads (the folder picker runs on a task thread)
// must neither lose a change nor leave the file and the cache apart.
TEST_F(SettingsStore, ConcurrentUpdatesLoseNothing) {
  // Four threads with 25 increments each must bring 0 to 100. An update based on a stale record
  // would overwrite another thread's increment and end lower.
  auto s = settings::default_settings();
  s.fps = 0;
  ASSERT_TRUE(store->save(s));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this] {
      // A failed assertion in here ends this thread's loop, not the test body.
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(store->update([](settings::Settings& r) { ++r.fps; }));
    });
  for (auto& t : threads) t.join();
  // Read from the cache first and then, through a new store, from the file: both must hold the
  // full count.
  EXPECT_EQ(store->load().fps, 100u);
  restart();
  EXPECT_EQ(store->load().fps, 100u);
}

TEST_F(SettingsStore, SetupGrantsTheClipFolderToThePageOrSkipsQuietly) {
  // Takes the place of the page's asset scope and records the granted folders with their recursive
  // flag.
  struct Scope : host_api::AssetScope {
    std::vector<std::pair<fsys::path, bool>> allowed;
    std::expected<void, std::string> allow_directory(const fsys::path& dir, bool recursive) override {
      allowed.emplace_back(dir, recursive);
      return {};
    }
    bool is_allowed(const fsys::path&) const override { return false; }
    void revoke_directory(const fsys::path&, bool) override {}
  } scope;
  host_api::AppHandle app;
  app.scope = &scope;
  store->grant_clip_directory_scope(app);
  ASSERT_EQ(scope.allowed.size(), 1u);
  EXPECT_EQ(scope.allowed[0].first.string(), default_clip_text());
  EXPECT_TRUE(scope.allowed[0].second);

  unset_home();
  // The new store has an empty cache, so the clip folder must be worked out again, which fails
  // without a home; the call then returns without a grant.
  restart();
  store->grant_clip_directory_scope(app);
  EXPECT_EQ(scope.allowed.size(), 1u);
}

TEST_F(SettingsStore, TheGrantFollowsTheClipFolder) {
  struct Scope : host_api::AssetScope {
    std::vector<fsys::path> allowed, revoked;
    std::expected<void, std::string> allow_directory(const fsys::path& dir, bool) override {
      allowed.push_back(dir);
      return {};
    }
    bool is_allowed(const fsys::path&) const override { return false; }
    void revoke_directory(const fsys::path& dir, bool) override { revoked.push_back(dir); }
  } scope;
  host_api::AppHandle app;
  app.scope = &scope;
  auto moved_to = app_folder().parent_path() / "elsewhere";
  store->grant_clip_directory_scope(app);
  ASSERT_EQ(scope.allowed.size(), 1u);
  auto first = scope.allowed[0];

  store->grant_clip_directory_scope(app);  // unchanged: nothing happens
  EXPECT_EQ(scope.allowed.size(), 1u);

  auto s = store->load();
  s.clip_directory = moved_to.string();
  ASSERT_TRUE(store->save(s));
  store->grant_clip_directory_scope(app);
  ASSERT_EQ(scope.allowed.size(), 2u);
  // canonical() throws for a path that does not exist, so this line also needs the grant to have
  // created the folder.
  EXPECT_EQ(scope.allowed[1], fsys::canonical(moved_to));
  // The path revoked is the same one that was granted before, not a fresh spelling of it.
  EXPECT_EQ(scope.revoked, std::vector<fsys::path>{first});
}

namespace {

// Finds files moved aside by their name prefix. The folder must exist, or the iterator throws; the
// order is unspecified, so a caller with several results has to sort them.
std::vector<fsys::path> kept_aside(const fsys::path& folder, const std::string& name) {
  std::vector<fsys::path> out;
  for (const auto& e : fsys::directory_iterator(folder))
    if (e.path().filename().string().rfind(name + ".unreadable-", 0) == 0) out.push_back(e.path());
  return out;
}

}  // namespace

// The next save moves a file that could not be read aside instead of overwriting it,
// and the page gets one notice; a readable or empty file is simply replaced.
TEST_F(SettingsStore, AnUnreadableFileIsKeptAsideBeforeTheNextSave) {
  // kept tells whether the old bytes must survive under another name. An empty file loads as the
  // defaults, like a broken one, but has no content to keep.
  struct Case {
    const char* name;
    std::string bytes;
    bool kept;
  } cases[] = {
      {"a wrong type", R"({"clipDirectory": "/mine", "fps": "sixty", "bitrateMbps": 12})", true},
      {"not UTF-8", "{\"codec\": \"\xFF\"}", true},
      {"not JSON", "{\"fps\": ", true},
      {"empty", "", false},
      {"readable", R"({"fps": 24})", false},
  };
  auto next = settings::default_settings();
  next.fps = 50;
  for (const auto& c : cases) {
    // Clears what the case before kept aside, so the count of one below belongs to this case.
    fsys::remove_all(app_folder());
    write(settings_file(), c.bytes);
    restart();
    // No load() comes first: save() has to notice by itself that the file on disk is unreadable.
    ASSERT_TRUE(store->save(next)) << c.name;
    EXPECT_EQ(read(settings_file()), settings::serialize_settings_pretty(next)) << c.name;
    const auto aside = kept_aside(app_folder(), "settings.json");
    const auto notices = store->kept_aside().take();
    if (!c.kept) {
      EXPECT_TRUE(aside.empty()) << c.name;
      EXPECT_TRUE(notices.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(aside.size(), 1u) << c.name;
    EXPECT_EQ(read(aside[0]), c.bytes) << c.name;
    // The time stamp varies, so the length is checked instead: 25 characters of fixed text and 16
    // of stamp make 41, with no extra suffix when the name is free.
    EXPECT_EQ(aside[0].filename().string().size(), std::string("settings.json.unreadable-20261217T045551Z").size());
    const std::string told = "settings.json could not be read, so the defaults were used; the file is kept as ";
    EXPECT_EQ(notices, std::vector<std::string>{told + aside[0].string()}) << c.name;
    // Told once; the file written in its place is readable, so the next save replaces it.
    ASSERT_TRUE(store->save(next));
    EXPECT_TRUE(store->kept_aside().take().empty()) << c.name;
    EXPECT_EQ(kept_aside(app_folder(), "settings.json").size(), 1u) << c.name;
  }
}

// Two unreadable files in one second each get a name of their own.
TEST_F(SettingsStore, KeepingAsideNeverReplacesAnEarlierFileKeptAside) {
  write(settings_file(), "first");
  ASSERT_TRUE(store->save(settings::default_settings()));
  // Changes the file behind the store's cache, so the second save has to examine the file on disk
  // rather than trust the record it saved.
  write(settings_file(), "second");
  ASSERT_TRUE(store->save(settings::default_settings()));
  auto aside = kept_aside(app_folder(), "settings.json");
  std::vector<std::string> contents;
  for (const auto& p : aside) contents.push_back(read(p));
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"first", "second"}));
  // take() was not called between the saves, so both notices are still waiting.
  EXPECT_EQ(store->kept_aside().take().size(), 2u);
}

// A save that cannot move the unreadable file aside writes nothing.
TEST_F(SettingsStore, AFileThatCannotBeKeptAsideIsNotReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "root renames in a read-only folder";
  write(settings_file(), "third");
  // Read and execute permission still let the file be opened, but without write permission on the
  // folder a rename in it fails with EACCES, 13 on Linux.
  fsys::permissions(app_folder(), fsys::perms::owner_read | fsys::perms::owner_exec);
  auto saved = store->save(settings::default_settings());
  // Restored before the assertions, since a failed ASSERT would leave a folder that TearDown()
  // could not empty.
  fsys::permissions(app_folder(), fsys::perms::owner_all);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "could not write " + settings_file().string() + ": Permission denied (os error 13)");
  EXPECT_EQ(read(settings_file()), "third");
}

// A save replaces the file's content and keeps the permissions the user gave it.
TEST_F(SettingsStore, SaveKeepsTheFilesMode) {
  ASSERT_TRUE(store->save(settings::default_settings()));
  // A save renames a new file into place, so this mode has to be carried over to it.
  fsys::permissions(settings_file(), fsys::perms::owner_read | fsys::perms::owner_write);
  auto s = settings::default_settings();
  s.fps = 30;
  ASSERT_TRUE(store->save(s));
  EXPECT_EQ(fsys::status(settings_file()).permissions() & fsys::perms::all,
            fsys::perms::owner_read | fsys::perms::owner_write);
  EXPECT_EQ(read(settings_file()), settings::serialize_settings_pretty(s));
}
