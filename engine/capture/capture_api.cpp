#include "engine/capture/capture_api.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace pelko::engine::capture {

std::vector<int> requested_feature_levels(bool capped) {
  std::vector<int> levels = {kLevel11_1, kLevel11_0, kLevel10_1, kLevel10_0, kLevel9_3, kLevel9_2, kLevel9_1};
  if (capped) levels.erase(levels.begin(), levels.begin() + 2);
  return levels;
}

bool feature_levels_capped_by_environment() { return std::getenv("PELKO_CAP_FL10") != nullptr; }

std::expected<int, Direct3DError> reached_feature_level(int device_max, const std::vector<int>& requested) {
  for (int level : requested) {
    if (level > device_max) continue;
    if (level < kLevel10_0) break;
    return level;
  }
  return std::unexpected(Direct3DError{Direct3DError::Kind::FeatureLevelNotSatisfied, {}});
}

std::expected<void, CaptureApiError> check_capture_options(
    const CaptureSettings& settings, const std::function<bool(CaptureOption, std::uint8_t)>& supported) {
  using K = CaptureApiError::Kind;
  struct Check {
    bool requested;
    CaptureOption option;
    std::uint8_t value;
    K refusal;
  };
  const Check checks[] = {
      {settings.cursor != 0, CaptureOption::Cursor, settings.cursor, K::CursorConfigUnsupported},
      {settings.border != 0, CaptureOption::Border, settings.border, K::BorderConfigUnsupported},
      {settings.secondary_windows != 0, CaptureOption::SecondaryWindows, settings.secondary_windows,
       K::SecondaryWindowsUnsupported},
      {settings.minimum_update_interval.has_value(), CaptureOption::MinimumUpdateInterval, 0,
       K::MinimumUpdateIntervalUnsupported},
      {settings.dirty_region != 0, CaptureOption::DirtyRegion, settings.dirty_region, K::DirtyRegionUnsupported},
  };
  for (const auto& c : checks) {
    if (c.requested && !supported(c.option, c.value)) return std::unexpected(api_error(c.refusal));
  }
  return {};
}

std::int64_t interval_to_100ns(const Interval& interval) {
  unsigned __int128 ns = static_cast<unsigned __int128>(interval.seconds) * 1'000'000'000u + interval.nanoseconds;
  return static_cast<std::int64_t>(ns / 100);
}

std::optional<Interval> minimum_update_interval_for_fps(std::uint32_t fps) {
  if (fps == 0) return std::nullopt;
  std::uint64_t ns = 900'000'000ull / fps;
  return Interval{ns / 1'000'000'000ull, static_cast<std::uint32_t>(ns % 1'000'000'000ull)};
}

CaptureSettings session_capture_settings(CaptureItem item, std::uint32_t fps, HandlerFactory factory) {
  CaptureSettings s;
  s.minimum_update_interval = minimum_update_interval_for_fps(fps);
  s.item = item;
  s.cursor = 2;
  s.border = 2;
  s.secondary_windows = 0;
  s.dirty_region = 0;
  s.color_format = ColorFormat::Bgra8;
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
  return read(fd_, &count, sizeof count) == sizeof count && count > 0;
}

}  // namespace pelko::engine::capture
