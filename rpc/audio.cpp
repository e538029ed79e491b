#include "rpc/audio.h"

#include "rpc/audio_listing.h"
#include "engine/audio/server.h"
#include "rpc/args.h"
#include "rpc/audio_errors.h"
#include "rpc/respond.h"

#include <algorithm>

namespace pelko::audio {

using command::CommandKind;
using command::Invocation;

// Volumes outside 0..1 (and NaN) are brought into range before use.
static float clamp_volume(float volume) {
  if (!(volume > 0.0f)) return 0.0f;
  return std::min(volume, 1.0f);
}

void register_commands(command::CommandTable& table, const LevelMap& levels) {
  // Every command but audio_levels talks to the audio server with deadlines of
  // seconds (and audio_manager listens for peaks), so they run as tasks.
  table.add("audio_sources", CommandKind::Task, [](Invocation& inv) {
    auto view = read_audio_server(Peaks::Skip);
    if (!view) return command::respond_error(inv, audio_error_text(view.error()));
    command::respond_json(inv, audio_sources_reply(*view));
  });

  table.add("audio_manager", CommandKind::Task, [](Invocation& inv) {
    auto view = read_audio_server(Peaks::Measure);
    if (!view) return command::respond_error(inv, audio_error_text(view.error()));
    command::respond_json(inv, audio_manager_reply(*view));
  });

  table.add("audio_levels", CommandKind::Sync,
            [&levels](Invocation& inv) { command::respond_json(inv, audio_levels_reply(levels.copy())); });

  table.add("set_output_volume", CommandKind::Task, [](Invocation& inv) {
    auto volume = command::parse_volume_argument(inv, "volume");
    if (!volume) return command::respond_error(inv, volume.error());
    command::respond_unit(inv, worded(change_output_volume(clamp_volume(*volume))));
  });

  table.add("set_output_mute", CommandKind::Task, [](Invocation& inv) {
    auto muted = command::bool_arg(inv, "muted");
    if (!muted) return command::respond_error(inv, muted.error());
    command::respond_unit(inv, worded(change_output_mute(*muted)));
  });

  table.add("set_app_volume", CommandKind::Task, [](Invocation& inv) {
    auto pid = command::u32_arg(inv, "pid");
    if (!pid) return command::respond_error(inv, pid.error());
    auto volume = command::parse_volume_argument(inv, "volume");
    if (!volume) return command::respond_error(inv, volume.error());
    command::respond_unit(inv, worded(change_app_volume(*pid, clamp_volume(*volume))));
  });

  table.add("set_app_mute", CommandKind::Task, [](Invocation& inv) {
    auto pid = command::u32_arg(inv, "pid");
    if (!pid) return command::respond_error(inv, pid.error());
    auto muted = command::bool_arg(inv, "muted");
    if (!muted) return command::respond_error(inv, muted.error());
    command::respond_unit(inv, worded(change_app_mute(*pid, *muted)));
  });
}

}  // namespace pelko::audio
