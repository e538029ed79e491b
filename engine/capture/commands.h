#pragma once
// The capture engine's command: capture_targets.
#include "src/command/command_table.h"

namespace pelko::capture {

void register_commands(command::CommandTable& table);

}  // namespace pelko::capture
