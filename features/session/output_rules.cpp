/*
 * Turns target ids and settings into checked numbers. The functions share no state and touch no
 * device, so the result depends on the arguments alone. Out-of-range input is either refused with
 * a text, as in ids and the memory check, or brought into range, as in sizes, rates and products.
 */
#include "features/session/output_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace pelko::session {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::expected<TargetId, std::string> parse_target_id(std::string_view id) {
  auto colon = id.find(':');
  if (colon == std::string_view::npos) return std::unexpected(fmt::format("malformed target id: {}", id));
  auto kind = id.substr(0, colon);
  auto num = id.substr(colon + 1);
  if (kind == "window") {
    std::string_view digits = num;
    bool negative = false;
    // The sign comes off here because from_chars reads no sign into an unsigned number; a second
    // sign or a lone one then fails all_digits.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    // A negative handle may be one larger in magnitude, since the int64 range runs from -2^63 to
    // 2^63 - 1.
    if (!all_digits(digits) ||
        std::from_chars(digits.data(), digits.data() + digits.size(), magnitude).ec != std::errc() ||
        magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0))
      return std::unexpected(fmt::format("malformed window handle: {}", num));
    TargetId t{TargetKind::Window};
    // Negated while unsigned, because -2^63 has no positive int64 counterpart to negate.
    t.window = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return t;
  }
  if (kind == "display") {
    std::string_view digits = num;
    // Only a plus is dropped, so "display:-1" is refused as malformed.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::uint64_t n = 0;
    if (!all_digits(digits) || std::from_chars(digits.data(), digits.data() + digits.size(), n).ec != std::errc())
      return std::unexpected(fmt::format("malformed display index: {}", num));
    TargetId t{TargetKind::Display};
    t.display = n;
    return t;
  }
  return std::unexpected(fmt::format("unknown target kind: {}", kind));
}

std::pair<std::uint32_t, std::uint32_t> scale_to_capture_height(std::uint32_t w, std::uint32_t h, std::uint32_t c) {
  auto down_even = [](std::uint32_t v) { return v & ~1u; };
  auto up_even = [](std::uint32_t v) -> std::uint32_t {
    if (v % 2 == 0) return v;
    // The largest value is odd, and adding 1 would wrap it to 0.
    return v == std::numeric_limits<std::uint32_t>::max() ? v - 1 : v + 1;
  };
  // Never scales up. Odd sides lose a pixel here, so the output stays within the source.
  if (c == 0 || c >= h) return {down_even(w), down_even(h)};
  // The width follows the height's ratio: 1366 × 768 at 720 gives 1280.625, rounded to 1281, then
  // 1282 to be even.
  double scaled = std::round(static_cast<double>(c) / static_cast<double>(h) * static_cast<double>(w));
  scaled = std::clamp(scaled, 0.0, 4294967295.0);
  return {up_even(static_cast<std::uint32_t>(scaled)), up_even(c)};
}

std::uint32_t effective_frame_rate(std::uint32_t fps, std::optional<std::uint32_t> refresh) {
  if (refresh && *refresh != 0) {
    std::uint32_t r = *refresh;
    if (fps == 0 || fps >= r) return r;
    // Rounded up, so the rate is the refresh divided by a whole number and not above the one asked
    // for: 60 at 144 Hz gives d = 3 and 48 fps.
    std::uint32_t d = (r + fps - 1) / fps;
    return std::max<std::uint32_t>(1, r / d);
  }
  return fps == 0 ? 1 : fps;
}

std::uint32_t saturating_mul(std::uint32_t a, std::uint32_t b) {
  std::uint64_t p = static_cast<std::uint64_t>(a) * b;
  return p > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(p);
}

std::uint64_t replay_memory_bytes(std::uint32_t window_secs, std::uint32_t video_bitrate, std::uint32_t audio_bitrate) {
  const std::uint64_t bits_per_second = std::uint64_t{video_bitrate} + audio_bitrate;
  // Widened to 64 bits before multiplying. With 30 s, 20,000,000 and 192,000 bits per second this
  // is 151,440,000 bytes.
  return 2 * std::uint64_t{std::max<std::uint32_t>(window_secs, 5)} * bits_per_second / 8;
}

std::expected<void, std::string> check_replay_memory(std::uint32_t replay_seconds, std::uint32_t bitrate_mbps,
                                                     std::uint64_t holds_bytes, std::uint64_t memory_bytes) {
  // A memory size of 0 skips the check; exactly half is still accepted.
  if (memory_bytes == 0 || holds_bytes <= memory_bytes / 2) return {};
  const auto gb = [](std::uint64_t bytes) { return static_cast<double>(bytes) / 1e9; };
  return std::unexpected(fmt::format(
      "a replay length of {} s at {} Mb/s holds up to {:.1f} GB in memory, more than half of this machine's {:.1f} GB: "
      "shorten the replay length or lower the bitrate",
      replay_seconds, bitrate_mbps, gb(holds_bytes), gb(memory_bytes)));
}

}  // namespace pelko::session
