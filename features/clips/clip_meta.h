#pragma once
// Reading a clip's ".json" sidecar back.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pelko::clips {

struct ClipMeta {
  std::string target;
  std::string kind;
  std::string process;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::string codec;
  double duration_secs = 0;
  std::uint64_t created_at_ms = 0;
};

// A sidecar holds nine keys; these bounds leave room for extra ones and refuse a
// crafted file before parsing it could cost the listing more than a pass over its text.
inline constexpr std::size_t kMaxSidecarBytes = 64 * 1024;
inline constexpr std::size_t kMaxSidecarKeys = 64;        // at every depth together
inline constexpr std::size_t kMaxSidecarElements = 1024;  // values and containers, roughly
inline constexpr int kMaxSidecarDepth = 16;

// Strict: all nine keys (or an array of nine values in key order), each of its own
// type, no key twice, nothing but white space after the value. Other keys are skipped.
// A text beyond the bounds above is refused before it is parsed.
std::expected<ClipMeta, std::string> parse_clip_meta(std::string_view text);

}  // namespace pelko::clips
