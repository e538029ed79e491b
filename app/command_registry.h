#pragma once
#include "app/context.h"
#include "rpc/command_table.h"

namespace pelko::app {

// The full command table: every subsystem's commands plus app_version.
rpc::CommandTable build_command_table(AppContext& context);

}  // namespace pelko::app
