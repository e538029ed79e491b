/*
 * Checks the helpers that name a clip's files, write its metadata text and clear away unfinished
 * files. A clip's base name joins a cleaned target name with a date text, and gets a counter when
 * a file with that base already exists. The tests that need real files work in a folder of their
 * own under the system's temporary directory and remove it at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <unistd.h>

#include <fstream>

#include "fakes/session_fakes.h"
#include "features/session/clip_files.h"

using namespace pelko::session;

TEST(ClipName, SanitisesTrimsAndCuts) {
  struct Case {
    std::string target;
    const char* fallback;
    std::string name;
  };
  const std::string seventy = "\xc3\xa9" + std::string(69, 'a');  // é + 69 letters
  const Case cases[] = {
      {"C:\\Games\\a|b?", "Replay", "C--Games-a-b-"},
      {" . . ", "Replay", "Replay"},
      {"...", "Recording", "Recording"},
      {"  Screen 1  ", "Replay", "Screen 1"},
      {"a\tb\x7f", "Replay", "a b"},
      {"x\"*/:<>?\\|y", "Replay", "x---------y"},
      {seventy, "Replay", "\xc3\xa9" + std::string(59, 'a')},
      {"..name..", "Replay", "name"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_name(c.target, c.fallback), c.name) << c.target;
}

TEST(ClipMetaText, IsIndentedInKeyOrder) {
  ClipMeta m{"Screen \"1\"", "display", "DP-1", 1920, 1080, 60, "H.264", 61.5, 1741381509000};
  EXPECT_EQ(write_clip_meta(m),
            "{\n  \"target\": \"Screen \\\"1\\\"\",\n  \"kind\": \"display\",\n  \"process\": \"DP-1\",\n"
            "  \"width\": 1920,\n  \"height\": 1080,\n  \"fps\": 60,\n  \"codec\": \"H.264\",\n"
            "  \"durationSecs\": 61.5,\n  \"createdAtMs\": 1741381509000\n}");
  // JSON has no way to write NaN as a number, so the duration becomes null and the text stays
  // parseable.
  m.duration_secs = std::nan("");
  EXPECT_NE(write_clip_meta(m).find("\"durationSecs\": null,"), std::string::npos);
}

TEST(ClipDate, UsesTheFilePattern) {
  EXPECT_EQ(clip_date_text(pelko::fakes::local_time(2025, 3, 7, 21, 5, 9)), "2025-03-07 21-05-09");
}

TEST(UniqueBaseName, NeverReusesAnyOfTheThreeFiles) {
  // The process id keeps test runs that overlap out of each other's folder; what an earlier run
  // may have left under the same id is removed first.
  auto dir = std::filesystem::temp_directory_path() / ("pelko-names-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  EXPECT_EQ(unique_base_name(dir, "Screen 1", "2025-03-07 21-05-09"), "Screen 1 2025-03-07 21-05-09");
  // One file with the base name is enough to make it taken, whatever its extension: first a .jpg,
  // then a .json for "(2)".
  std::ofstream(dir / "Screen 1 2025-03-07 21-05-09.jpg") << "x";
  EXPECT_EQ(unique_base_name(dir, "Screen 1", "2025-03-07 21-05-09"), "Screen 1 2025-03-07 21-05-09 (2)");
  std::ofstream(dir / "Screen 1 2025-03-07 21-05-09 (2).json") << "x";
  EXPECT_EQ(unique_base_name(dir, "Screen 1", "2025-03-07 21-05-09"), "Screen 1 2025-03-07 21-05-09 (3)");
  // A long multi-byte name is cut at a character boundary to fit 255 bytes with ".json".
  std::string long_name;
  // 120 characters of two bytes make 240. With 20 bytes for the blank and date and 5 for ".json"
  // that would be 265, so the name part must shrink to at most 230 bytes.
  for (int i = 0; i < 120; ++i) long_name += "\xc3\xa9";
  auto base = unique_base_name(dir, long_name, "2025-03-07 21-05-09");
  EXPECT_LE(base.size() + 5, 255u);
  // What is left without the date must be an even number of bytes, since an odd one would mean
  // half an é.
  EXPECT_EQ((base.size() - std::string(" 2025-03-07 21-05-09").size()) % 2, 0u);
  std::filesystem::remove_all(dir);
}

TEST(Leftovers, OnlyTheProgramsOwnUnfinishedFilesOfMoreThanAMinuteGo) {
  auto dir = std::filesystem::temp_directory_path() / ("pelko-leftovers-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    int age_secs;
    bool removed;
  };
  // A name must fit its pattern in full: something before ".mp4.part-", digits and nothing else
  // after it, digits in the thumbnail name, two numbers after ".tmp-". A fitting name that is just
  // 30 seconds old stays, as its writer may still be at work.
  const Case cases[] = {
      {"Screen 1 2025-03-07 21-05-09.mp4.part-3735928559", 120, true},
      {"Screen 1 2025-03-07 21-05-09.mp4.part-3735928559x", 120, false},
      {".mp4.part-12", 120, false},
      {"replay-thumb-1741381509000.jpg", 120, true},
      {"replay-thumb-.jpg", 120, false},
      {"replay-thumb-1741381509000.jpg", 30, false},
      {"Game 2025-03-07 21-05-09.json.tmp-4242-987654", 120, true},
      {"Game 2025-03-07 21-05-09.jpg.tmp-4242-987654", 120, true},
      {"Game 2025-03-07 21-05-09.json.tmp-4242", 120, false},
      {"Game 2025-03-07 21-05-09.mp4", 120, false},
      {"notes.txt", 120, false},
  };
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.name;
    std::ofstream(path) << "x";
    // The file was created a moment ago, so its time is set back to give it the age of the case.
    std::filesystem::last_write_time(path, now - std::chrono::seconds(c.age_secs));
    EXPECT_EQ(remove_leftovers(dir, std::chrono::seconds(60)), c.removed ? 1 : 0);
    EXPECT_EQ(std::filesystem::exists(path), !c.removed);
    // Clears a file that was meant to stay, so the next count covers one file again; removing one
    // that is already gone is no error.
    std::filesystem::remove(path);
  }
  std::filesystem::create_directories(dir / "replay-thumb-1741381509000.jpg");  // a folder is never ours
  // With a minimum age of zero the folder cannot be spared for being too new, so what it is must
  // be the reason.
  EXPECT_EQ(remove_leftovers(dir, std::chrono::seconds(0)), 0);
  std::filesystem::remove_all(dir);
}
