/*
 * Connects the page's replay and recording commands to one shared Sessions object. A body calls
 * the session and replies with its result as JSON or with an error in words. Errors that arrive as
 * variants become text through ErrorText, which start_error_text and stop_error_text use too, so a
 * cause reads the same everywhere. The JSON writers also word the problems a status holds, which
 * are part of a successful reply.
 */
#include "rpc/session.h"

#include "features/session/sessions.h"
#include "rpc/args.h"
#include "rpc/capture_errors.h"
#include "rpc/encoder_errors.h"
#include "rpc/respond.h"

#include <variant>

namespace pelko::rpc {

using invocation::Invocation;

namespace {

// Visitor with an overload for each kind of cause. A variant alternative that no overload accepts
// fails to compile, so a new cause needs its wording here.
struct ErrorText {
  std::string operator()(const std::string& message) const { return message; }
  std::string operator()(const session::Problem& p) const { return problem_text(p); }
  std::string operator()(const capture::WindowError& e) const { return window_error_message(e); }
  std::string operator()(const capture::MonitorError& e) const { return monitor_error_message(e); }
  std::string operator()(const capture::CaptureError& e) const { return capture_start_error_message(e); }
  std::string operator()(const capture::CaptureControlError& e) const { return capture_stop_error_message(e); }
};

// A session's result with its error in the page's words.
template <class Error>
std::expected<void, std::string> worded(std::expected<void, Error> result) {
  if (!result) return std::unexpected(std::visit(ErrorText{}, result.error()));
  return {};
}

// A session's result as its reply, written by `write`, or its error in the page's words.
template <class T, class Error>
std::expected<json::Json, std::string> worded(std::expected<T, Error> result, json::Json (*write)(const T&)) {
  // write runs only on success, and its parameter type must match the result's, so a command
  // paired with the wrong writer does not compile.
  if (!result) return std::unexpected(std::visit(ErrorText{}, result.error()));
  return write(*result);
}

// Words the problem before text_or_null sees it, so a present problem becomes a string and an
// absent one null.
json::Json problem_or_null(const std::optional<session::Problem>& p) {
  return text_or_null(p ? std::optional(problem_text(*p)) : std::nullopt);
}

}  // namespace

std::string start_error_text(const session::StartError& e) { return std::visit(ErrorText{}, e); }
std::string stop_error_text(const session::StopError& e) { return std::visit(ErrorText{}, e); }

// lastSaved and problem are written as null when empty, not left out, so the page finds the same
// keys each time.
json::Json replay_status_json(const session::ReplayStatus& s) {
  return json::Json{{"running", s.running},
                    {"targetName", s.target_name},
                    {"bufferedSecs", s.buffered_secs},
                    {"windowSecs", s.window_secs},
                    {"bytes", s.bytes},
                    {"frames", s.frames},
                    {"saving", s.saving},
                    {"lastSaved", text_or_null(s.last_saved)},
                    {"problem", problem_or_null(s.problem)}};
}

// A recording that started with an audio problem is still a success; the trouble is told in
// audioNote.
json::Json recording_started_json(const session::RecordingStarted& r) {
  return json::Json{{"targetId", r.target_id}, {"targetName", r.target_name},
                    {"path", r.path},          {"width", r.width},
                    {"height", r.height},      {"fps", r.fps},
                    {"codec", r.codec},        {"audioNote", problem_or_null(r.audio_note)}};
}

json::Json recording_stopped_json(const session::RecordingStopped& r) {
  return json::Json{{"path", r.path},     {"targetName", r.target_name}, {"durationSecs", r.duration_secs},
                    {"frames", r.frames}, {"sizeBytes", r.size_bytes},   {"avgFps", r.avg_fps}};
}

json::Json recording_status_json(const session::RecordingStatus& s) {
  return json::Json{{"recording", s.recording},
                    {"targetName", s.target_name},
                    {"path", s.path},
                    {"elapsedSecs", s.elapsed_secs},
                    {"frames", s.frames},
                    {"liveFps", s.live_fps},
                    {"sizeBytes", s.size_bytes},
                    {"audioNote", problem_or_null(s.audio_note)},
                    {"problem", problem_or_null(s.problem)}};
}

// The bodies keep a reference to sessions. stop_recording uses it from a pool thread while the
// others can run on the main thread, so Sessions has to cope with calls from both at once.
void register_session_commands(CommandTable& table, session::Sessions& sessions) {
  table.add("start_replay", CommandKind::Sync, [&sessions](Invocation& inv) {
    auto id = string_arg(inv, "targetId");
    // A refused targetId is answered here and the session is not called.
    if (!id) return respond_error(inv, id.error());
    respond_json(inv, worded(sessions.start_replay(*id), replay_status_json));
  });
  // A stop hands back no status, so success replies null.
  table.add("stop_replay", CommandKind::Sync,
            [&sessions](Invocation& inv) { respond_unit(inv, worded(sessions.stop_replay())); });
  // The error is already text here, so it skips worded. Success replies null and names no file.
  table.add("save_replay", CommandKind::Sync,
            [&sessions](Invocation& inv) { respond_unit(inv, sessions.request_replay_save()); });
  table.add("replay_status", CommandKind::Sync,
            [&sessions](Invocation& inv) { respond_json(inv, replay_status_json(sessions.replay_status_snapshot())); });
  table.add("is_replay_running", CommandKind::Sync,
            [&sessions](Invocation& inv) { respond_bool(inv, sessions.is_replay_running()); });
  table.add("start_recording", CommandKind::Sync, [&sessions](Invocation& inv) {
    auto id = string_arg(inv, "targetId");
    if (!id) return respond_error(inv, id.error());
    respond_json(inv, worded(sessions.start_recording(*id), recording_started_json));
  });
  // A task: completing a long recording's file takes seconds, which the window must not wait for.
  table.add("stop_recording", CommandKind::Task, [&sessions](Invocation& inv) {
    // The reply goes out from the worker once the session has stopped, with the recording's path,
    // duration and size.
    respond_json(inv, worded(sessions.stop_recording(), recording_stopped_json));
  });
  table.add("recording_status", CommandKind::Sync,
            [&sessions](Invocation& inv) { respond_json(inv, recording_status_json(sessions.recording_status())); });
  table.add("is_recording", CommandKind::Sync,
            [&sessions](Invocation& inv) { respond_bool(inv, sessions.is_recording_active()); });
}

}  // namespace pelko::rpc
