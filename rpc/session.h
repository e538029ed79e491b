#pragma once
#include "base/json.h"
#include "features/session/session_status.h"
#include "features/session/start_error.h"
#include "rpc/command_table.h"

#include <string>

namespace pelko::session {
class Sessions;
}
namespace pelko::rpc {

// start_replay, stop_replay, save_replay, replay_status, is_replay_running,
// start_recording, stop_recording (a task), recording_status, is_recording; the
// others synchronous. `sessions` outlives the table.
void register_session_commands(CommandTable& table, session::Sessions& sessions);

// The page's text for a start that failed: the session's own message as it is, an engine
// error worded by rpc/capture_errors.h.
std::string start_error_text(const session::StartError& e);
// The page's text for a stop that failed, likewise.
std::string stop_error_text(const session::StopError& e);

// The replies of replay_status (and start_replay), start_recording, stop_recording and
// recording_status.
json::Json replay_status_json(const session::ReplayStatus& s);
json::Json recording_started_json(const session::RecordingStarted& r);
json::Json recording_stopped_json(const session::RecordingStopped& r);
json::Json recording_status_json(const session::RecordingStatus& s);

}  // namespace pelko::rpc
