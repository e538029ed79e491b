// The MP4 box walk over a clip file's bytes (held in a memfd, read through its
// descriptor and by path as list_clips and the editor do). Every box found must
// lie inside the range searched, its payload inside the box.
#include "features/clips/mp4_boxes.h"
#include "tests/fuzz/fuzz_check.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

using namespace pelko;

namespace {

constexpr std::array<std::string_view, 12> kTypes = {"moov", "trak", "mdia", "minf", "stbl", "mvhd",
                                                     "hdlr", "udta", "edts", "free", "mdat", "ftyp"};
constexpr std::array<std::string_view, 6> kContainers = {"moov", "trak", "mdia", "minf", "stbl", "udta"};

void walk(int fd, std::uint64_t start, std::uint64_t end, int depth) {
  if (depth > 8) return;
  for (auto type : kTypes) {
    std::uint64_t pos = start;
    // At most a few boxes of each type per level: enough to reach every shape.
    for (int n = 0; n < 4; ++n) {
      auto box = clips::find_mp4_box(fd, pos, end, type);
      if (!box) break;
      auto where = fmt::format("{} in [{}, {}): payload {} end {}", type, start, end, box->payload, box->end);
      PELKO_FUZZ_CHECK(box->payload > pos && box->end > pos && box->end <= end, where);
      PELKO_FUZZ_CHECK(box->payload <= box->end, where);
      bool container = std::find(kContainers.begin(), kContainers.end(), type) != kContainers.end();
      if (container) walk(fd, box->payload, box->end, depth + 1);
      pos = box->end;
    }
  }
}

int clip_file() {
  static int fd = ::memfd_create("fuzz-clip.mp4", MFD_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = clip_file();
  PELKO_FUZZ_CHECK(fd >= 0, "memfd_create failed");
  PELKO_FUZZ_CHECK(::ftruncate(fd, 0) == 0 && ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size),
                   "could not write the input to the memfd");
  walk(fd, 0, size, 0);
  // Offsets beyond the bytes: reads fail, nothing is found past the end.
  PELKO_FUZZ_CHECK(!clips::find_mp4_box(fd, size + 1, size + 64, "moov"), "a box beyond the end of the file");

  auto path = fmt::format("/proc/self/fd/{}", fd);
  double seconds = clips::scan_mp4_duration(path);
  PELKO_FUZZ_CHECK(seconds >= 0 && !std::isnan(seconds), fmt::format("duration {}", seconds));
  (void)clips::mp4_has_sound_track(path);
  return 0;
}
