/*
 * Feeds the MP4 box reader files built byte by byte and files made by ffmpeg. The hand-made ones
 * reach size forms and damage that an encoder would not write on request, and a duration that
 * cannot be read must come out as 0.0. The box search is also called directly on an open
 * descriptor, where the payload and end of a found box become the range for searching its
 * children.
 */
#include "features/clips/mp4_boxes.h"

#include "support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

namespace pelko::clips {
namespace {

using namespace testing;

// The version byte 1 widens both times and the duration to 8 bytes, which puts the timescale at
// body offset 20 and the duration at 24, against 12 and 16 in mvhd_v0. A reader that ignored the
// version would find zeros for the timescale.
std::string mvhd_v1(std::uint32_t timescale, std::uint64_t duration) {
  return box("mvhd", std::string(1, '\1') + std::string(3, '\0') + u64be(0) + u64be(0) + u32be(timescale) +
                         u64be(duration) + std::string(80, '\0'));
}

class Mp4Files : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("mp4"); }
  void TearDown() override { fsys::remove_all(dir_); }
  // A second call with the same name overwrites the first file, which the duration cases rely on.
  fsys::path file(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
    write_file(p, bytes);
    return p;
  }
  fsys::path dir_;
};

TEST_F(Mp4Files, DurationFromHandMadeBoxStructures) {
  const std::string ftyp = box("ftyp", "isom0000");
  const std::string mdat = box("mdat", std::string(100, 'x'));
  // Seconds are duration over timescale, so 1800 / 600 gives 3.0. A 32-bit size of 1 says that a
  // 64-bit size follows the type, hence 16 header bytes plus 40; a size of 0 runs to the end of
  // the file. In the overflowing case the box starts at 16, and adding UINT64_MAX - 4 would wrap
  // to 11, before the box itself.
  struct Case {
    const char* name;
    std::string bytes;
    double seconds;
  } cases[] = {
      {"moov first", ftyp + box("moov", mvhd_v0(600, 1800)) + mdat, 3.0},
      {"moov after mdat", ftyp + mdat + box("moov", box("trak", "") + mvhd_v0(1000, 2500)), 2.5},
      {"version 1 header", ftyp + box("moov", mvhd_v1(1000, 65500)), 65.5},
      {"version 1, 90.5 s", ftyp + box("moov", mvhd_v1(1000, 90500)), 90.5},
      {"64-bit mdat size",
       ftyp + u32be(1) + "mdat" + u64be(16 + 40) + std::string(40, 'x') + box("moov", mvhd_v0(10, 70)), 7.0},
      {"size-0 last box", ftyp + mdat + u32be(0) + "moov" + mvhd_v0(100, 250), 2.5},
      {"timescale 0", ftyp + box("moov", mvhd_v0(0, 100)), 0.0},
      {"no moov", ftyp + mdat, 0.0},
      {"moov without mvhd", ftyp + box("moov", box("trak", "")), 0.0},
      {"mvhd cut short", ftyp + box("moov", box("mvhd", std::string(20, '\0'))), 0.0},
      {"32-bit size below 8", ftyp + u32be(5) + "free" + box("moov", mvhd_v0(1, 1)), 0.0},
      {"64-bit size below 8", ftyp + u32be(1) + "free" + u64be(7) + box("moov", mvhd_v0(1, 1)), 0.0},
      {"size overflowing", ftyp + u32be(1) + "free" + u64be(UINT64_MAX - 4) + box("moov", mvhd_v0(1, 1)), 0.0},
      {"empty file", "", 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(scan_mp4_duration(file("case.mp4", c.bytes)), c.seconds) << c.name;
  }
  EXPECT_DOUBLE_EQ(scan_mp4_duration(dir_ / "missing.mp4"), 0.0);
}

TEST_F(Mp4Files, FindBoxStaysAtItsLevelAndClipsToTheRange) {
  // moov's child "mvhd" is not seen by a top-level search; a box running past the
  // range end is clipped to it.
  std::string bytes = box("ftyp", "isom") + box("moov", mvhd_v0(1, 1)) + box("free", std::string(20, 'y'));
  auto p = file("level.mp4", bytes);
  int fd = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(find_mp4_box(fd, 0, bytes.size(), "mvhd"));
  auto moov = find_mp4_box(fd, 0, bytes.size(), "moov");
  ASSERT_TRUE(moov);
  // ftyp takes 12 bytes here, and the payload starts after moov's own 8-byte header, at 20.
  EXPECT_EQ(moov->payload, 12u + 8u);
  auto mvhd = find_mp4_box(fd, moov->payload, moov->end, "mvhd");
  ASSERT_TRUE(mvhd);
  EXPECT_EQ(mvhd->payload, moov->payload + 8);
  // The bytes total 156 and the free box spans 128 to 156. With the range ending at 146, its end
  // must be 146 too.
  auto free_box = find_mp4_box(fd, 0, bytes.size() - 10, "free");
  ASSERT_TRUE(free_box);
  EXPECT_EQ(free_box->end, bytes.size() - 10);
  EXPECT_FALSE(find_mp4_box(fd, 0, 7, "ftyp")) << "fewer than 8 bytes before the end";
  EXPECT_FALSE(find_mp4_box(fd, 0, bytes.size() + 100, "none")) << "reading past the file fails";
  ::close(fd);
}

TEST_F(Mp4Files, RealFilesFromFfmpeg) {
  auto plain = dir_ / "plain.mp4";
  auto fast = dir_ / "fast.mp4";
  auto silent = dir_ / "silent.mp4";
  make_mp4(plain, 2.0);
  // Here the moov box comes before the media data, while the plain file leaves it behind them, so
  // both layouts are read from real output.
  make_mp4(fast, 1.0, true, /*moov_first=*/true);
  make_mp4(silent, 1.0, /*with_sound=*/false);
  EXPECT_NEAR(scan_mp4_duration(plain), 2.0, 0.1);
  EXPECT_NEAR(scan_mp4_duration(fast), 1.0, 0.1);
  EXPECT_TRUE(mp4_has_sound_track(plain));
  EXPECT_TRUE(mp4_has_sound_track(fast));
  EXPECT_FALSE(mp4_has_sound_track(silent));
}

}  // namespace
}  // namespace pelko::clips
