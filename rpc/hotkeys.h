#pragma once
#include "rpc/command_table.h"

namespace pelko::hotkeys {

// validate_hotkey (`combo`) and apply_hotkeys, both synchronous.
void register_commands(command::CommandTable& table);

}  // namespace pelko::hotkeys
