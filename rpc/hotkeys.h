#pragma once
#include "rpc/command_table.h"

namespace pelko::settings {
class SettingsStore;
}

namespace pelko::hotkeys {

class HotkeyBinder;

// validate_hotkey (`combo`) and apply_hotkeys, both synchronous, against the saved settings;
// hotkey_status, which tells the page what the hotkeys can do here.
void register_commands(command::CommandTable& table, HotkeyBinder& binder, const settings::SettingsStore& settings);

}  // namespace pelko::hotkeys
