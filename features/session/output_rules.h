#pragma once
// Target ids and the output-size and frame-rate rules shared by both sessions.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pelko::session {

enum class TargetKind { Window, Display };

struct TargetId {
  TargetKind kind;
  std::int64_t window = 0;    // window targets
  std::uint64_t display = 0;  // display targets
};

// "window:<i64>" or "display:<u64>"; the error texts are the page's.
std::expected<TargetId, std::string> parse_target_id(std::string_view id);

// Output size for a target of w × h and the captureHeight setting (0 keeps the height).
std::pair<std::uint32_t, std::uint32_t> scale_to_capture_height(std::uint32_t w, std::uint32_t h, std::uint32_t c);

// Frame rate to capture and encode at, at least 1.
std::uint32_t effective_frame_rate(std::uint32_t fps, std::optional<std::uint32_t> refresh);

// What a replay buffer holds in memory at most: two windows of `window_secs` (the
// window as it runs, at least 5 s) at the two bitrates (bits per second).
std::uint64_t replay_memory_bytes(std::uint32_t window_secs, std::uint32_t video_bitrate, std::uint32_t audio_bitrate);

// Refuses a replay buffer that would hold more than half of the machine's `memory_bytes`,
// with a line saying what the settings cost; `replay_seconds` and `bitrate_mbps` as the
// settings give them.
std::expected<void, std::string> check_replay_memory(std::uint32_t replay_seconds, std::uint32_t bitrate_mbps,
                                                     std::uint64_t holds_bytes, std::uint64_t memory_bytes);

// a × b saturating at the u32 maximum (bitrates).
std::uint32_t saturating_mul(std::uint32_t a, std::uint32_t b);

}  // namespace pelko::session
