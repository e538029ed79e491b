#pragma once
// audio_sources, audio_manager, set_output_volume, set_output_mute, set_app_volume,
// set_app_mute: tasks, as each waits on the audio server; audio_levels: synchronous,
// from `levels` (which outlives the table).
#include "engine/audio/level_map.h"
#include "rpc/command_table.h"

namespace pelko::rpc {

void register_audio_commands(CommandTable& table, const audio::LevelMap& levels);

}  // namespace pelko::rpc
