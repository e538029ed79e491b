/*
 * Turns the outcome of calls on a Sessions object into JSON: starts and stops pass through one
 * helper that keeps a refusal as its typed error, while the two status queries have no error path
 * and return plain JSON.
 */
#pragma once
// The sessions' results as the page receives them, written by rpc/session.cpp: tests
// and benchmarks read the replies' own keys.
#include "features/session/sessions.h"
#include "rpc/session.h"

#include <expected>
#include <string>

namespace pelko::replies {

using session::Sessions;
using session::StartError;
using session::StopError;

// T is deduced from both arguments, so a writer for a different result type does not compile.
template <class T, class Error>
std::expected<json::Json, Error> reply(std::expected<T, Error> result, json::Json (*write)(const T&)) {
  // The value type changes from T to Json, so the error has to be rewrapped; `write` never runs on
  // a refusal.
  if (!result) return std::unexpected(std::move(result.error()));
  return write(*result);
}

inline std::expected<json::Json, StartError> start_replay(Sessions& s, const std::string& target_id) {
  return reply(s.start_replay(target_id), rpc::replay_status_json);
}
// Describes the moment of the call; a caller waiting for a change has to ask again.
inline json::Json replay_status(Sessions& s) { return rpc::replay_status_json(s.replay_status_snapshot()); }
inline std::expected<json::Json, StartError> start_recording(Sessions& s, const std::string& target_id) {
  return reply(s.start_recording(target_id), rpc::recording_started_json);
}
inline std::expected<json::Json, StopError> stop_recording(Sessions& s) {
  return reply(s.stop_recording(), rpc::recording_stopped_json);
}
inline json::Json recording_status(Sessions& s) { return rpc::recording_status_json(s.recording_status()); }

}  // namespace pelko::replies
