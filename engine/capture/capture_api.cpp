/*
 * Builds the settings a capture starts with from a frame rate, and implements the quit message as
 * an eventfd counter that post() raises and take() empties.
 */
#include "engine/capture/capture_api.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace pelko::capture {

std::int64_t interval_to_100ns(const Interval& interval) {
  // Widened to 128 bits because seconds * 1e9 overflows 64 bits above about 18.4 billion seconds.
  unsigned __int128 ns = static_cast<unsigned __int128>(interval.seconds) * 1'000'000'000u + interval.nanoseconds;
  return static_cast<std::int64_t>(ns / 100);
}

std::optional<Interval> minimum_update_interval_for_fps(std::uint32_t fps) {
  if (fps == 0) return std::nullopt;
  // 60 fps gives 15,000,000 ns; even 1 fps gives 900,000,000, so the seconds part comes out 0.
  std::uint64_t ns = 900'000'000ull / fps;
  return Interval{ns / 1'000'000'000ull, static_cast<std::uint32_t>(ns % 1'000'000'000ull)};
}

CaptureSettings session_capture_settings(CaptureItem item, std::uint32_t fps, HandlerFactory factory) {
  CaptureSettings s;
  s.minimum_update_interval = minimum_update_interval_for_fps(fps);
  s.item = item;
  s.handler_factory = std::move(factory);
  return s;
}

QuitSignal::QuitSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

QuitSignal::~QuitSignal() {
  if (fd_ >= 0) close(fd_);
}

bool QuitSignal::post() {
  if (fd_ < 0) return false;
  std::uint64_t one = 1;
  ssize_t n;
  do n = write(fd_, &one, sizeof one);
  while (n < 0 && errno == EINTR);
  return n == sizeof one;
}

bool QuitSignal::take() {
  if (fd_ < 0) return false;
  std::uint64_t count = 0;
  // One read returns the whole count and zeroes it, so several posts make one quit; with none
  // pending the non-blocking read fails at once.
  return read(fd_, &count, sizeof count) == sizeof count && count > 0;
}

}  // namespace pelko::capture
