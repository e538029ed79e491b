#pragma once
// Reading a clip's ".json" sidecar back.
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

// Strict: all nine keys (or an array of nine values in key order), each of its own
// type, no key twice, nothing but white space after the value. Other keys are skipped.
std::expected<ClipMeta, std::string> parse_clip_meta(std::string_view text);

}  // namespace pelko::clips
