#pragma once
// A few reads of MP4 (ISO base media) box structure: headers only, bodies skipped.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace pelko::clips {

struct Mp4Box {
  std::uint64_t payload = 0;  // first byte after the header
  std::uint64_t end = 0;      // one past the box, clipped to the searched range
};

// One file's walk: every box header looked at draws on one budget, so a crafted
// file of millions of tiny boxes costs at most kMaxMp4Boxes reads of 8 or 16 bytes.
// A real clip has a few dozen boxes.
inline constexpr std::uint32_t kMaxMp4Boxes = 4096;

struct Mp4Walk {
  int fd = -1;
  std::uint32_t boxes_left = kMaxMp4Boxes;
};

// The first box of type `wanted` (four bytes) among the boxes of one level that
// start at `start` and lie within `end`. None on a read error, a broken size or
// when the walk's budget runs out.
std::optional<Mp4Box> find_mp4_box(Mp4Walk& walk, std::uint64_t start, std::uint64_t end, std::string_view wanted);
// The same with a budget of its own.
std::optional<Mp4Box> find_mp4_box(int fd, std::uint64_t start, std::uint64_t end, std::string_view wanted);

// The movie header's duration in seconds; 0 on any failure.
double scan_mp4_duration(const std::filesystem::path& path);

// Whether any track of the movie is a sound track (handler "soun"). A file that
// cannot be read counts as having one, so FFmpeg reports the real problem.
bool mp4_has_sound_track(const std::filesystem::path& path);

}  // namespace pelko::clips
