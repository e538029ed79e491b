#pragma once
#include "app/context.h"
#include "host/application.h"
#include "rpc/command_table.h"

namespace pelko::app {

// The one handler of the page's commands: hands the invocation to the dispatcher,
// which runs task commands on `tasks`.
bool invoke_handler(const command::CommandTable& table, command::TaskPool& tasks, command::Invocation inv);

// Runs once on the main loop before any command, page request or hotkey is served:
// clip folder into the asset scope, default profile, hotkeys, show the window.
void setup_application(host::Application& app, AppContext& context);

}  // namespace pelko::app
