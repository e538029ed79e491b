#pragma once
#include "base/json.h"
#include "engine/media/encoder_list.h"
#include "rpc/command_table.h"

namespace pelko::settings {
class SettingsStore;
}

namespace pelko::rpc {

json::Json write_encoder_json(const media::EncoderInfo& info);
json::Json encoder_list_json(const media::EncoderList& list);

// list_encoders, synchronous: the list for the saved settings' codec, its hardware
// entries as `hardware` answers. `settings` and `hardware` outlive the table.
void register_encoder_commands(CommandTable& table, const settings::SettingsStore& settings,
                               media::HardwareProbe& hardware);

}  // namespace pelko::rpc
