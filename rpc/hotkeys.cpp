#include "rpc/hotkeys.h"

#include "rpc/args.h"
#include "rpc/respond.h"
#include "features/hotkeys/hotkeys.h"

namespace pelko::hotkeys {

void register_commands(command::CommandTable& table, HotkeyBinder& binder, const settings::SettingsStore& settings) {
  table.add("validate_hotkey", command::CommandKind::Sync, [&binder, &settings](command::Invocation& inv) {
    auto combo = command::string_arg(inv, "combo");
    if (!combo) return command::respond_error(inv, std::move(combo.error()));
    command::respond_unit(inv, binder.validate(inv.app, *combo, settings.load()));
  });
  table.add("apply_hotkeys", command::CommandKind::Sync, [&binder, &settings](command::Invocation& inv) {
    command::respond_unit(inv, binder.bind(inv.app, settings.load()));
  });
}

}  // namespace pelko::hotkeys
