#pragma once
#include "features/session/start_error.h"
#include "rpc/command_table.h"

#include <string>

namespace pelko::session {

class Sessions;

// start_replay, stop_replay, save_replay, replay_status, is_replay_running,
// start_recording, stop_recording (a task), recording_status, is_recording; the
// others synchronous. `sessions` outlives the table.
void register_commands(command::CommandTable& table, Sessions& sessions);

// The page's text for a start that failed: the session's own message as it is, an engine
// error worded by rpc/capture_errors.h.
std::string start_error_text(const StartError& e);
// The page's text for a stop that failed, likewise.
std::string stop_error_text(const StopError& e);

}  // namespace pelko::session
