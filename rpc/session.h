#pragma once
#include "rpc/command_table.h"

namespace pelko::session {

class Sessions;

// start_replay, stop_replay, save_replay, replay_status, is_replay_running,
// start_recording, stop_recording (a task), recording_status, is_recording; the
// others synchronous. `sessions` outlives the table.
void register_commands(command::CommandTable& table, Sessions& sessions);

}  // namespace pelko::session
