#pragma once
#include "rpc/command_table.h"

namespace pelko::settings {
class SettingsStore;
}

namespace pelko::session {

// start_replay, stop_replay, save_replay, replay_status, is_replay_running,
// start_recording, stop_recording, recording_status, is_recording; synchronous.
void register_commands(command::CommandTable& table, const settings::SettingsStore& settings);

}  // namespace pelko::session
