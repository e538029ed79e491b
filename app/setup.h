#pragma once
#include "app/context.h"
#include "host/application.h"
#include "rpc/command_table.h"

namespace pelko::app {

// The one handler of the page's commands: hands the invocation to the dispatcher,
// which runs task commands on `tasks`, then tells the page of settings files kept
// aside ("settings:kept-aside", the notice's text), each once.
bool invoke_handler(const rpc::CommandTable& table, thread::TaskPool& tasks, settings::SettingsStore& settings,
                    invocation::Invocation inv);

// Runs once on the main loop before any command, page request or hotkey is served:
// clip folder into the asset scope, default profile, hotkeys, show the window.
void setup_application(host::Application& app, AppContext& context);

}  // namespace pelko::app
