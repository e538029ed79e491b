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

// The first box of type `wanted` (four bytes) among the boxes of one level that
// start at `start` and lie within `end`. None on a read error or a broken size.
std::optional<Mp4Box> find_mp4_box(int fd, std::uint64_t start, std::uint64_t end, std::string_view wanted);

// The movie header's duration in seconds; 0 on any failure.
double scan_mp4_duration(const std::filesystem::path& path);

// Whether any track of the movie is a sound track (handler "soun"). A file that
// cannot be read counts as having one, so FFmpeg reports the real problem.
bool mp4_has_sound_track(const std::filesystem::path& path);

}  // namespace pelko::clips
