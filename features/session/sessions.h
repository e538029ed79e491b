#pragma once
// The replay buffer and the recording: process-wide session slots and their commands.
//
// Every function here runs on the main thread (commands and hotkey callbacks), one at a
// time; starting blocks until the capture has begun, stopping until every thread of the
// session is joined.
#include "base/json.h"
#include "features/session/session_encoder.h"
#include "features/session/start_error.h"

#include <expected>
#include <string>

namespace pelko::session {

// The one way to ask the running buffer for a clip (save_replay and the save-clip hotkey).
std::expected<void, std::string> request_replay_save();

std::expected<json::Json, StartError> start_replay(const std::string& target_id);
std::expected<void, std::string> stop_replay();
json::Json replay_status_snapshot();
bool is_replay_running();

std::expected<json::Json, StartError> start_recording(const std::string& target_id);
std::expected<json::Json, std::string> stop_recording();
json::Json recording_status();
bool is_recording_active();

// At exit: finishes a running recording (file and sidecar) and stops the buffer.
void stop_sessions_at_exit();

// The encoders and clocks sessions use; tests put fakes here.
void set_session_services(std::shared_ptr<EncoderFactory> factory, std::shared_ptr<SessionClock> clock);

}  // namespace pelko::session
