#pragma once
// audio_sources, audio_manager, audio_levels, set_output_volume, set_output_mute,
// set_app_volume, set_app_mute: synchronous commands on the main thread.
#include "rpc/command_table.h"

namespace pelko::audio {

void register_commands(command::CommandTable& table);

}  // namespace pelko::audio
