#pragma once
#include "rpc/command_table.h"

namespace pelko::settings {
class SettingsStore;
}

namespace pelko::hotkeys {
class HotkeyBinder;
}
namespace pelko::rpc {

// validate_hotkey (`combo`) and apply_hotkeys, both synchronous, against the saved settings;
// hotkey_status, which tells the page what the hotkeys can do here.
void register_hotkey_commands(CommandTable& table, hotkeys::HotkeyBinder& binder,
                              const settings::SettingsStore& settings);

}  // namespace pelko::rpc
