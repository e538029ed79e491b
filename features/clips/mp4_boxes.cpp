/*
 * Finds boxes in an MP4 file by reading headers and jumping from one to the next by size.
 * find_mp4_box searches one level; callers go deeper by passing a found box's payload and end as
 * the next range: moov to mvhd for the duration, moov to trak, mdia and hdlr for the sound check.
 * Each scan makes one Mp4Walk, so its nested searches share a single box budget.
 */
#include "features/clips/mp4_boxes.h"

#include "base/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace pelko::clips {

namespace {

// Big-endian read of up to 8 bytes: 00 00 01 00 gives 256.
std::uint64_t be(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// A short read is continued where it stopped; reaching the end of the file before n bytes counts
// as failure.
bool read_exact(int fd, std::uint64_t offset, unsigned char* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

class OpenFile {
 public:
  // Non-blocking, so a FIFO named like a clip cannot stall the command thread.
  explicit OpenFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_.get(); }
  std::optional<std::uint64_t> length() const {
    struct stat st;
    if (!fd_ || ::fstat(fd_.get(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }

 private:
  UniqueFd fd_;
};

}  // namespace

std::optional<Mp4Box> find_mp4_box(Mp4Walk& walk, std::uint64_t start, std::uint64_t end, std::string_view wanted) {
  const int fd = walk.fd;
  std::uint64_t pos = start;
  // The first test keeps the unsigned subtraction from wrapping when start lies past end.
  while (pos <= end && end - pos >= 8) {
    if (walk.boxes_left == 0) return std::nullopt;
    --walk.boxes_left;
    unsigned char head[8];
    if (!read_exact(fd, pos, head, 8)) return std::nullopt;
    std::uint64_t size = be(head, 4);
    std::uint64_t payload = pos + 8;
    // Size 1 means a 64-bit size follows the type, making the header 16 bytes; size 0 means the
    // box runs to the end of the range.
    if (size == 1) {
      unsigned char large[8];
      if (!read_exact(fd, pos + 8, large, 8)) return std::nullopt;
      size = be(large, 8);
      payload = pos + 16;
    } else if (size == 0) {
      size = end - pos;
    }
    // This also guarantees progress: pos moves on by at least 8 bytes each round.
    if (size < payload - pos) return std::nullopt;  // smaller than its own header
    if (size > UINT64_MAX - pos) return std::nullopt;
    // A box at 100 claiming 1000 bytes in a range ending at 600 ends at 600, so a search for its
    // children stays inside the parent.
    std::uint64_t box_end = std::min(pos + size, end);
    if (wanted.size() == 4 && std::memcmp(head + 4, wanted.data(), 4) == 0) return Mp4Box{payload, box_end};
    pos = box_end;
  }
  return std::nullopt;
}

std::optional<Mp4Box> find_mp4_box(int fd, std::uint64_t start, std::uint64_t end, std::string_view wanted) {
  Mp4Walk walk{fd};
  return find_mp4_box(walk, start, end, wanted);
}

double scan_mp4_duration(const std::filesystem::path& path) {
  OpenFile file(path);
  auto length = file.length();
  if (!length) return 0;
  Mp4Walk walk{file.fd()};
  auto moov = find_mp4_box(walk, 0, *length, "moov");
  if (!moov) return 0;
  auto mvhd = find_mp4_box(walk, moov->payload, moov->end, "mvhd");
  if (!mvhd) return 0;
  unsigned char h[32];
  if (!read_exact(file.fd(), mvhd->payload, h, sizeof h)) return 0;
  std::uint64_t timescale, duration;
  // Version 1 stores the two times before the timescale in 8 bytes each instead of 4, which moves
  // the timescale from offset 12 to 20 and widens the duration to 8 bytes. A timescale of 1000 and
  // a duration of 12500 give 12.5 s.
  if (h[0] == 1) {
    timescale = be(h + 20, 4);
    duration = be(h + 24, 8);
  } else {
    timescale = be(h + 12, 4);
    duration = be(h + 16, 4);
  }
  if (timescale == 0) return 0;
  return static_cast<double>(duration) / static_cast<double>(timescale);
}

bool mp4_has_sound_track(const std::filesystem::path& path) {
  OpenFile file(path);
  auto length = file.length();
  if (!length) return true;
  Mp4Walk walk{file.fd()};
  auto moov = find_mp4_box(walk, 0, *length, "moov");
  if (!moov) return true;
  std::uint64_t pos = moov->payload;
  while (auto trak = find_mp4_box(walk, pos, moov->end, "trak")) {
    // Set before the checks below, so that `continue` moves on to the next track instead of
    // finding this one again.
    pos = trak->end;
    auto mdia = find_mp4_box(walk, trak->payload, trak->end, "mdia");
    if (!mdia) continue;
    auto hdlr = find_mp4_box(walk, mdia->payload, mdia->end, "hdlr");
    unsigned char h[12];
    // Full box: version and flags, pre_defined, then the handler type.
    if (hdlr && read_exact(file.fd(), hdlr->payload, h, sizeof h) && std::memcmp(h + 8, "soun", 4) == 0) return true;
  }
  return walk.boxes_left == 0;  // a walk cut short proves nothing
}

}  // namespace pelko::clips
