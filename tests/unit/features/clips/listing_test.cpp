/*
 * Checks how a clip folder becomes a list: first through read_clip_entries on temporary folders,
 * then through sort_clip_entries on entries built in memory, and last through the list_clips
 * command, whose reply is JSON. The folder tests write clips, sidecars and thumbnails, read the
 * folder and compare the entries without relying on the order they come back in. The command tests
 * share the process's one clip folder, so they delete the regular files lying directly in it
 * before they count entries, and remove their own files at the end.
 */
#include "features/clips/clip_listing.h"
#include "features/clips/mp4_boxes.h"

#include "rpc/clips.h"
#include "support.h"

#include "fakes/invoke.h"

#include <sys/stat.h>
#include <utime.h>

namespace pelko::clips {
namespace {

using namespace testing;

// The opening brace must stay the first character, since tests drop it with substr(1) to put
// further keys in front. "12.5" and "5000" must stay in the text too, because the fallback test
// finds and replaces them.
const std::string kSidecar = R"({"target":"Display 1","kind":"replay","process":"","width":1280,"height":720,"fps":30,)"
                             R"("codec":"h264","durationSecs":12.5,"createdAtMs":5000})";

// Sets access and modification time alike, in whole seconds, so a clip that falls back to its file
// time lists with this value times 1000.
void set_mtime(const fsys::path& p, time_t seconds) {
  struct utimbuf t {
    seconds, seconds
  };
  ::utime(p.c_str(), &t);
}

// The pointer leads into the caller's vector and holds only while that vector lives unchanged. The
// first match wins, and null means no entry has the title.
const ClipEntry* find(const std::vector<ClipEntry>& entries, const std::string& title) {
  for (const auto& e : entries)
    if (e.title == title) return &e;
  return nullptr;
}

class ClipListing : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("list"); }
  void TearDown() override { fsys::remove_all(dir_); }
  fsys::path dir_;
};

TEST_F(ClipListing, OnlyNonEmptyMp4FilesInAnyLetterCase) {
  for (const char* name : {"a.MP4", "b.Mp4", "c.mp4.part", "d.m4v", ".mp4", "noext", "e.mp", "f.mp44"})
    write_file(dir_ / name, "data");
  // The sidecar next to empty.mp4 is valid, so the clip is left out for its zero bytes alone;
  // folder.mp4 has the right ending but is a directory.
  write_file(dir_ / "empty.mp4", "");
  write_file(dir_ / "empty.json", kSidecar);
  fsys::create_directory(dir_ / "folder.mp4");
  auto entries = read_clip_entries(dir_);
  std::vector<std::string> titles;
  for (const auto& e : entries) titles.push_back(e.title);
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"a", "b"}));
}

// A sidecar counts as a whole or not at all. The one in missing_fps still names a target, a width
// and a codec, yet the entry must show empty texts and zeros, with duration and time taken from
// the MP4 and its file time instead.
TEST_F(ClipListing, SidecarsValidAndInvalid) {
  struct Case {
    const char* title;
    std::string sidecar;  // empty: none
    bool used;
  } cases[] = {
      {"valid", kSidecar, true},
      {"extra_key", R"({"more":1,)" + kSidecar.substr(1), true},
      {"none", "", false},
      {"missing_fps",
       R"({"target":"t","kind":"k","process":"","width":1,"height":1,"codec":"c","durationSecs":1,"createdAtMs":1})",
       false},
      {"null_duration",
       R"({"target":"t","kind":"k","process":"","width":1,"height":1,"fps":1,"codec":"c","durationSecs":null,"createdAtMs":1})",
       false},
      {"not_utf8", "{\"target\":\"\xff\"}", false},
      {"oversized", kSidecar + std::string(1 << 20, ' '), false},
  };
  // One ffmpeg run serves every case. The rename to .mp4.src keeps the fixture itself out of the
  // listing, which would otherwise hold one entry too many.
  auto fixture = dir_ / "fixture.mp4.src";
  make_mp4(dir_ / "fixture.mp4", 1.0);
  fsys::rename(dir_ / "fixture.mp4", fixture);
  for (const auto& c : cases) {
    fsys::copy_file(fixture, dir_ / (std::string(c.title) + ".mp4"));
    if (!c.sidecar.empty()) write_file(dir_ / (std::string(c.title) + ".json"), c.sidecar);
    // Has to follow the copy, which creates a new file with a current time. The 1600000000 seconds
    // come back as 1600000000000 ms where the sidecar is refused.
    set_mtime(dir_ / (std::string(c.title) + ".mp4"), 1600000000);
  }
  // A FIFO named like a sidecar must not block the listing.
  fsys::copy_file(fixture, dir_ / "fifo.mp4");
  // Opening a FIFO for reading normally waits for a writer, and none comes here. Its clip is the
  // one entry beyond the cases in the count below.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  auto entries = read_clip_entries(dir_);
  ASSERT_EQ(entries.size(), std::size(cases) + 1);
  for (const auto& c : cases) {
    const ClipEntry* e = find(entries, c.title);
    ASSERT_NE(e, nullptr) << c.title;
    if (c.used) {
      EXPECT_EQ(e->target, "Display 1") << c.title;
      EXPECT_EQ(e->codec, "h264") << c.title;
      EXPECT_EQ(e->width, 1280u);
      EXPECT_EQ(e->fps, 30u);
      EXPECT_DOUBLE_EQ(e->duration_secs, 12.5) << c.title;
      EXPECT_EQ(e->created_at_ms, 5000u) << c.title;
    } else {
      EXPECT_EQ(e->target, "") << c.title;
      EXPECT_EQ(e->codec, "") << c.title;
      EXPECT_EQ(e->width + e->height + e->fps, 0u) << c.title;
      EXPECT_NEAR(e->duration_secs, 1.0, 0.1) << c.title << ": from the MP4";
      EXPECT_EQ(e->created_at_ms, 1600000000000u) << c.title << ": from the file time";
    }
  }
}

TEST_F(ClipListing, ZeroSidecarFactsFallBackToTheFile) {
  make_mp4(dir_ / "z.mp4", 2.0);
  set_mtime(dir_ / "z.mp4", 1700000000);
  // Duration becomes -3 and time becomes 0, but the sidecar stays accepted: the target still comes
  // from it, while just these two facts are replaced by the 2-second MP4 and its file time,
  // 1700000000 s or 1700000000000 ms.
  std::string zero = kSidecar;
  zero.replace(zero.find("12.5"), 4, "-3");
  zero.replace(zero.find("5000"), 4, "0");
  write_file(dir_ / "z.json", zero);
  auto entries = read_clip_entries(dir_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NEAR(entries[0].duration_secs, 2.0, 0.1);
  EXPECT_EQ(entries[0].created_at_ms, 1700000000000u);
  EXPECT_EQ(entries[0].target, "Display 1");
}

TEST_F(ClipListing, ThumbnailPathAndBrokenNames) {
  write_file(dir_ / "with.mp4", "x");
  write_file(dir_ / "with.jpg", "jpeg");
  write_file(dir_ / "without.mp4", "x");
  write_file(dir_ / "bad\xff name.mp4", "x");
  auto entries = read_clip_entries(dir_);
  ASSERT_EQ(entries.size(), 3u);
  const ClipEntry* with = find(entries, "with");
  ASSERT_TRUE(with && with->thumbnail);
  EXPECT_EQ(*with->thumbnail, (dir_ / "with.jpg").string());
  EXPECT_EQ(with->path, (dir_ / "with.mp4").string());
  EXPECT_EQ(with->id, "with");
  EXPECT_FALSE(find(entries, "without")->thumbnail);
  // The byte 0xff is not valid UTF-8. The title and id become "Clip", and the path carries U+FFFD
  // (EF BF BD) in its place, so that path no longer spells the name on disk. The size is still
  // that of the real file.
  const ClipEntry* bad = find(entries, "Clip");
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->id, "Clip");
  EXPECT_EQ(bad->path, (dir_ / "bad\xEF\xBF\xBD name.mp4").string());
  EXPECT_EQ(bad->size_bytes, 1u);
}

// Titles hold the starting index, so among equal times they must still rise after sorting. With n
// = 5 the times are 100, 300, 200, 100, 300, and the order must become 1, 4, 2, 0, 3. The list of
// 40 matters because an unstable library sort may keep ties in order on a short list.
TEST(ClipSort, NewestFirstAndStableForEqualTimes) {
  for (std::size_t n : {5u, 40u}) {  // short and long lists alike
    std::vector<ClipEntry> entries;
    for (std::size_t i = 0; i < n; ++i) {
      ClipEntry e;
      e.title = std::to_string(i);
      e.created_at_ms = (i % 3 == 0) ? 100 : (i % 3 == 1 ? 300 : 200);
      entries.push_back(e);
    }
    sort_clip_entries(entries);
    for (std::size_t i = 1; i < n; ++i) {
      const auto &a = entries[i - 1], &b = entries[i];
      ASSERT_GE(a.created_at_ms, b.created_at_ms);
      if (a.created_at_ms == b.created_at_ms) {
        EXPECT_LT(std::stoi(a.title), std::stoi(b.title)) << "n=" << n;
      }
    }
  }
}

TEST(ListClipsCommand, ReplyFormAndOrder) {
  auto root = clip_root();
  ClipCommands commands;
  auto& table = commands.table;
  // Other tests use sub-folders; the listing does not descend into them.
  for (const auto& e : fsys::directory_iterator(root))
    if (e.is_regular_file()) fsys::remove(e.path());
  EXPECT_EQ(fakes::call(table, "list_clips").body(), "[]");

  make_mp4(root / "old.mp4", 1.0);
  write_file(root / "new.mp4", "x");
  write_file(root / "new.json", kSidecar);
  set_mtime(root / "old.mp4", 1);  // 1000 ms: older than the sidecar's 5000
  auto reply = fakes::call(table, "list_clips");
  ASSERT_TRUE(reply.ok()) << reply.body();
  auto parsed = json::Json::parse(reply.body());
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0]["title"], "new");
  EXPECT_EQ(parsed[1]["title"], "old");
  std::string expected_new = R"({"id":"new","title":"new","target":"Display 1","path":")" +
                             (root / "new.mp4").string() +
                             R"(","thumbnail":null,"durationSecs":12.5,"sizeBytes":1,"createdAtMs":5000,)"
                             R"("width":1280,"height":720,"fps":30,"codec":"h264"})";
  // Compares the raw text, past the opening bracket of the array, so that the order of the keys
  // and the spelling of the numbers are checked as well, which the parsed form above would not
  // show.
  EXPECT_EQ(reply.body().substr(1, expected_new.size()), expected_new);
  fsys::remove(root / "old.mp4");
  fsys::remove(root / "new.mp4");
  fsys::remove(root / "new.json");
}

// Files made to slow the listing down list as what they are: a sidecar of 90,000 keys
// (under a megabyte) or of a few thousand is no sidecar, and an MP4 whose movie header
// lies behind more boxes than the walk visits has no duration.
TEST(ListClipsCommand, CraftedSidecarsAndBoxWalksListAsPlainClips) {
  const auto root = clip_root();
  for (const auto& e : fsys::directory_iterator(root))
    if (e.is_regular_file()) fsys::remove(e.path());
  // Each added key ends in a comma that joins it to the rest of kSidecar: n = 1 gives
  // {"k0":0,"target":... and ten keys in all. So 40 makes 49 keys, which is accepted, and 3000
  // makes 3009, refused at about 29 KB of text.
  auto sidecar_with_keys = [](std::size_t n) {
    std::string text = "{";
    for (std::size_t i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\":0,";
    return text + kSidecar.substr(1);
  };
  // An empty box is 8 bytes, so the 800 bytes kept for "fewboxes" are 100 boxes and the walk still
  // reaches moov, where 2500 / 1000 gives 2.5 s. With the full string, moov comes after ftyp and
  // kMaxMp4Boxes others, and the duration stays 0.
  std::string free_boxes;
  for (std::uint32_t i = 0; i < kMaxMp4Boxes; ++i) free_boxes += box("free", "");
  const std::string ftyp = box("ftyp", "isom0000");
  struct Case {
    const char* title;
    std::string mp4;      // empty: a real one-second clip
    std::string sidecar;  // empty: none
    std::string target;
    double duration;
  } cases[] = {
      {"keys90000", "", sidecar_with_keys(90000), "", 1.0},
      {"keys3000", "", sidecar_with_keys(3000), "", 1.0},
      {"keys40", "", sidecar_with_keys(40), "Display 1", 12.5},
      {"boxes", ftyp + free_boxes + box("moov", mvhd_v0(1000, 2500)), "", "", 0.0},
      {"fewboxes", ftyp + free_boxes.substr(0, 800) + box("moov", mvhd_v0(1000, 2500)), "", "", 2.5},
  };
  make_mp4(root / "real.mp4", 1.0);
  fsys::rename(root / "real.mp4", root / "real.mp4.src");
  for (const auto& c : cases) {
    auto mp4 = root / (std::string(c.title) + ".mp4");
    if (c.mp4.empty())
      fsys::copy_file(root / "real.mp4.src", mp4);
    else
      write_file(mp4, c.mp4);
    if (!c.sidecar.empty()) write_file(root / (std::string(c.title) + ".json"), c.sidecar);
  }
  // Guards the case itself: the 90,000 keys must add up to a text of nearly a megabyte, or it
  // would not test what it is meant to.
  ASSERT_GT(cases[0].sidecar.size(), 900'000u);

  ClipCommands commands;
  auto& table = commands.table;
  auto reply = fakes::call(table, "list_clips");
  ASSERT_TRUE(reply.ok()) << reply.body();
  auto listed = json::Json::parse(reply.body());
  ASSERT_EQ(listed.size(), std::size(cases));
  for (const auto& c : cases) {
    // Looked up by title, since the reply is sorted by time and not in the order of the cases.
    auto at = std::find_if(listed.begin(), listed.end(), [&](const json::Json& e) { return e["title"] == c.title; });
    ASSERT_NE(at, listed.end()) << c.title;
    EXPECT_EQ((*at)["target"], c.target) << c.title;
    EXPECT_NEAR((*at)["durationSecs"].get<double>(), c.duration, 0.1) << c.title;
    EXPECT_EQ((*at)["sizeBytes"], fsys::file_size(root / (std::string(c.title) + ".mp4"))) << c.title;
  }
  for (const auto& e : fsys::directory_iterator(root))
    if (e.is_regular_file()) fsys::remove(e.path());
}

}  // namespace
}  // namespace pelko::clips
