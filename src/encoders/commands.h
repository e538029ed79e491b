#pragma once
#include "src/command/command_table.h"

namespace pelko::encoders {

// list_encoders, synchronous.
void register_commands(command::CommandTable& table);

}  // namespace pelko::encoders
