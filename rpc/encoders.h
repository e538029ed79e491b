#pragma once
#include "base/json.h"
#include "engine/media/encoder_list.h"
#include "rpc/command_table.h"

namespace pelko::settings {
class SettingsStore;
}

namespace pelko::encoders {

json::Json write_encoder_json(const EncoderInfo& info);
json::Json encoder_list_json(const EncoderList& list);

// list_encoders, synchronous: the list for the saved settings' codec, its hardware
// entries as `hardware` answers. `settings` and `hardware` outlive the table.
void register_commands(command::CommandTable& table, const settings::SettingsStore& settings, HardwareProbe& hardware);

}  // namespace pelko::encoders
