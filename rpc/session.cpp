#include "rpc/session.h"

#include "features/session/sessions.h"
#include "rpc/args.h"
#include "rpc/capture_errors.h"
#include "rpc/respond.h"

#include <type_traits>
#include <variant>

namespace pelko::session {

using command::CommandKind;
using command::Invocation;

namespace {

struct ErrorText {
  std::string operator()(const std::string& message) const { return message; }
  std::string operator()(const engine::capture::WindowError& e) const { return capture::window_error_message(e); }
  std::string operator()(const engine::capture::MonitorError& e) const { return capture::monitor_error_message(e); }
  std::string operator()(const engine::capture::CaptureError& e) const {
    return capture::capture_start_error_message(e);
  }
  std::string operator()(const engine::capture::CaptureControlError& e) const {
    return capture::capture_stop_error_message(e);
  }
};

// A session's result with its error in the page's words.
template <class T, class Error>
std::expected<T, std::string> worded(std::expected<T, Error> result) {
  if (!result) return std::unexpected(std::visit(ErrorText{}, result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

std::string start_error_text(const StartError& e) { return std::visit(ErrorText{}, e); }
std::string stop_error_text(const StopError& e) { return std::visit(ErrorText{}, e); }

void register_commands(command::CommandTable& table, Sessions& sessions) {
  table.add("start_replay", CommandKind::Sync, [&sessions](Invocation& inv) {
    auto id = command::string_arg(inv, "targetId");
    if (!id) return command::respond_error(inv, id.error());
    command::respond_json(inv, worded(sessions.start_replay(*id)));
  });
  table.add("stop_replay", CommandKind::Sync,
            [&sessions](Invocation& inv) { command::respond_unit(inv, worded(sessions.stop_replay())); });
  table.add("save_replay", CommandKind::Sync,
            [&sessions](Invocation& inv) { command::respond_unit(inv, sessions.request_replay_save()); });
  table.add("replay_status", CommandKind::Sync,
            [&sessions](Invocation& inv) { command::respond_json(inv, sessions.replay_status_snapshot()); });
  table.add("is_replay_running", CommandKind::Sync,
            [&sessions](Invocation& inv) { command::respond_bool(inv, sessions.is_replay_running()); });
  table.add("start_recording", CommandKind::Sync, [&sessions](Invocation& inv) {
    auto id = command::string_arg(inv, "targetId");
    if (!id) return command::respond_error(inv, id.error());
    command::respond_json(inv, worded(sessions.start_recording(*id)));
  });
  // A task: completing a long recording's file takes seconds, which the window must not wait for.
  table.add("stop_recording", CommandKind::Task,
            [&sessions](Invocation& inv) { command::respond_json(inv, worded(sessions.stop_recording())); });
  table.add("recording_status", CommandKind::Sync,
            [&sessions](Invocation& inv) { command::respond_json(inv, sessions.recording_status()); });
  table.add("is_recording", CommandKind::Sync,
            [&sessions](Invocation& inv) { command::respond_bool(inv, sessions.is_recording_active()); });
}

}  // namespace pelko::session
