#pragma once
// The capture engine's command: capture_targets.
#include "engine/capture/targets.h"
#include "rpc/command_table.h"

#include <string>
#include <vector>

namespace pelko::rpc {

// Compact JSON array with the keys id, kind, name, detail, width, height, refreshHz,
// primary, foreground, in that order.
std::string capture_targets_json(const std::vector<capture::CaptureTarget>& targets);

void register_capture_commands(CommandTable& table);

}  // namespace pelko::rpc
