#include "rpc/session.h"

#include "rpc/args.h"
#include "rpc/respond.h"
#include "features/session/sessions.h"

namespace pelko::session {

using command::CommandKind;
using command::Invocation;

void register_commands(command::CommandTable& table, const settings::SettingsStore& settings) {
  table.add("start_replay", CommandKind::Sync, [&settings](Invocation& inv) {
    auto id = command::string_arg(inv, "targetId");
    if (!id) return command::respond_error(inv, id.error());
    command::respond_json(inv, start_replay(settings, *id));
  });
  table.add("stop_replay", CommandKind::Sync, [](Invocation& inv) { command::respond_unit(inv, stop_replay()); });
  table.add("save_replay", CommandKind::Sync,
            [&settings](Invocation& inv) { command::respond_unit(inv, request_replay_save(settings)); });
  table.add("replay_status", CommandKind::Sync,
            [&settings](Invocation& inv) { command::respond_json(inv, replay_status_snapshot(settings)); });
  table.add("is_replay_running", CommandKind::Sync,
            [](Invocation& inv) { command::respond_bool(inv, is_replay_running()); });
  table.add("start_recording", CommandKind::Sync, [&settings](Invocation& inv) {
    auto id = command::string_arg(inv, "targetId");
    if (!id) return command::respond_error(inv, id.error());
    command::respond_json(inv, start_recording(settings, *id));
  });
  // A task: completing a long recording's file takes seconds, which the window must not wait for.
  table.add("stop_recording", CommandKind::Task,
            [&settings](Invocation& inv) { command::respond_json(inv, stop_recording(settings)); });
  table.add("recording_status", CommandKind::Sync,
            [](Invocation& inv) { command::respond_json(inv, recording_status()); });
  table.add("is_recording", CommandKind::Sync,
            [](Invocation& inv) { command::respond_bool(inv, is_recording_active()); });
}

}  // namespace pelko::session
