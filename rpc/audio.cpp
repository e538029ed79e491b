/*
 * Binds the audio commands to the audio server and the level map. A handler reads its arguments
 * first and replies with the refusal at the first bad one, so the server is not asked for a change
 * with incomplete arguments. The two listing commands turn the server's view into JSON, while the
 * changing commands pass their result through worded. audio_levels answers from the level map
 * alone.
 */
#include "rpc/audio.h"

#include "rpc/audio_listing.h"
#include "engine/audio/server.h"
#include "rpc/args.h"
#include "rpc/audio_errors.h"
#include "rpc/respond.h"

#include <algorithm>

namespace pelko::rpc {

using invocation::Invocation;

// Volumes outside 0..1 (and NaN) are brought into range before use.
static float clamp_volume(float volume) {
  // NaN fails every comparison, so the negated test sends it to 0 together with zero and
  // negatives; written as `volume <= 0` it would let NaN through. For example -0.5 gives 0, 0.4
  // stays and 1.7 gives 1.
  if (!(volume > 0.0f)) return 0.0f;
  return std::min(volume, 1.0f);
}

void register_audio_commands(CommandTable& table, const audio::LevelMap& levels) {
  // Every command but audio_levels talks to the audio server with deadlines of
  // seconds (and audio_manager listens for peaks), so they run as tasks.
  table.add("audio_sources", CommandKind::Task, [](Invocation& inv) {
    auto view = audio::read_audio_server(audio::Peaks::Skip);
    if (!view) return respond_error(inv, audio_error_text(view.error()));
    respond_json(inv, audio_sources_reply(*view));
  });

  table.add("audio_manager", CommandKind::Task, [](Invocation& inv) {
    // Peaks are measured here because the reply carries them and orders the apps by them.
    auto view = audio::read_audio_server(audio::Peaks::Measure);
    if (!view) return respond_error(inv, audio_error_text(view.error()));
    respond_json(inv, audio_manager_reply(*view));
  });

  // The reply is built from a copy, not from the live map.
  table.add("audio_levels", CommandKind::Sync,
            [&levels](Invocation& inv) { respond_json(inv, audio_levels_reply(levels.copy())); });

  table.add("set_output_volume", CommandKind::Task, [](Invocation& inv) {
    auto volume = parse_volume_argument(inv, "volume");
    if (!volume) return respond_error(inv, volume.error());
    respond_unit(inv, worded(audio::change_output_volume(clamp_volume(*volume))));
  });

  table.add("set_output_mute", CommandKind::Task, [](Invocation& inv) {
    auto muted = bool_arg(inv, "muted");
    if (!muted) return respond_error(inv, muted.error());
    respond_unit(inv, worded(audio::change_output_mute(*muted)));
  });

  table.add("set_app_volume", CommandKind::Task, [](Invocation& inv) {
    // When both arguments are bad, the refusal names pid, since it is read first.
    auto pid = u32_arg(inv, "pid");
    if (!pid) return respond_error(inv, pid.error());
    auto volume = parse_volume_argument(inv, "volume");
    if (!volume) return respond_error(inv, volume.error());
    respond_unit(inv, worded(audio::change_app_volume(*pid, clamp_volume(*volume))));
  });

  table.add("set_app_mute", CommandKind::Task, [](Invocation& inv) {
    auto pid = u32_arg(inv, "pid");
    if (!pid) return respond_error(inv, pid.error());
    auto muted = bool_arg(inv, "muted");
    if (!muted) return respond_error(inv, muted.error());
    respond_unit(inv, worded(audio::change_app_mute(*pid, *muted)));
  });
}

}  // namespace pelko::rpc
