/*
 * Registers the synchronous list_encoders command, which calls list_encoders() on each invocation
 * and replies with the result as JSON.
 */
#include "src/encoders/commands.h"

#include "src/command/respond.h"
#include "src/encoders/encoders.h"

namespace pelko::encoders {

void register_commands(command::CommandTable& table) {
  table.add("list_encoders", command::CommandKind::Sync,
            [](command::Invocation& inv) { command::respond_json(inv, encoder_list_json(list_encoders())); });
}

}  // namespace pelko::encoders
