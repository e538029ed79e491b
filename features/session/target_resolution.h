#pragma once
// Finding a capture target again from its id, with the facts the sessions fix at start.
#include "engine/capture/frame_handler.h"
#include "features/session/output_rules.h"
#include "features/session/start_error.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace pelko::session {

struct ResolvedTarget {
  std::string target_name;
  std::string process;  // the window's executable, or the display's name; may be empty
  std::optional<std::uint32_t> refresh_hz;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  TargetKind kind = TargetKind::Display;
  std::int64_t window = 0;
  std::uint64_t display = 0;
};

std::expected<ResolvedTarget, StartError> resolve_capture_target(std::string_view id);

// The item to capture: the window itself, or the display looked up again by its number.
std::expected<capture::CaptureItem, StartError> capture_item_for(const ResolvedTarget& target);

}  // namespace pelko::session
