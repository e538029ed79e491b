/*
 * Registers the synchronous capture_targets command, whose handler passes the listing, or the
 * failure to get it, straight to respond_invoke.
 */
#include "engine/capture/commands.h"

#include "engine/capture/targets.h"
#include "src/command/respond.h"

namespace pelko::capture {

void register_commands(command::CommandTable& table) {
  table.add("capture_targets", command::CommandKind::Sync,
            [](command::Invocation& inv) { command::respond_invoke(inv, engine::capture::capture_targets()); });
}

}  // namespace pelko::capture
