#include "rpc/hotkeys.h"

#include "rpc/args.h"
#include "rpc/respond.h"
#include "features/hotkeys/hotkeys.h"

namespace pelko::hotkeys {

void register_commands(command::CommandTable& table) {
  table.add("validate_hotkey", command::CommandKind::Sync, [](command::Invocation& inv) {
    auto combo = command::string_arg(inv, "combo");
    if (!combo) return command::respond_error(inv, std::move(combo.error()));
    command::respond_unit(inv, validate_hotkey(shortcut_facility(), inv.app, *combo, settings::load_settings()));
  });
  table.add("apply_hotkeys", command::CommandKind::Sync,
            [](command::Invocation& inv) { command::respond_unit(inv, bind_hotkeys(inv.app)); });
}

}  // namespace pelko::hotkeys
