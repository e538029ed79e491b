/*
 * Answers list_encoders by loading the saved settings, asking the media code for the encoders that
 * suit their codec, and writing the result as JSON.
 */
#include "rpc/encoders.h"

#include "features/settings/settings.h"
#include "rpc/respond.h"

namespace pelko::rpc {

json::Json write_encoder_json(const media::EncoderInfo& info) {
  json::Json j = json::Json::object();
  j["name"] = info.name;
  j["hardware"] = info.hardware;
  j["codec"] = info.codec;
  return j;
}

json::Json encoder_list_json(const media::EncoderList& list) {
  json::Json encoders = json::Json::array();
  for (const auto& e : list.encoders) encoders.push_back(write_encoder_json(e));
  json::Json j = json::Json::object();
  j["encoders"] = std::move(encoders);
  j["hasHardware"] = list.has_hardware;
  // Written in the same form as a list entry, or as null when no encoder is active, so the key is
  // present either way.
  j["active"] = list.active ? write_encoder_json(*list.active) : json::Json(nullptr);
  return j;
}

void register_encoder_commands(CommandTable& table, const settings::SettingsStore& settings,
                               media::HardwareProbe& hardware) {
  table.add("list_encoders", CommandKind::Sync, [&settings, &hardware](invocation::Invocation& inv) {
    // Settings are loaded on each call, so a codec saved since the last one counts.
    respond_json(inv, encoder_list_json(media::list_encoders(settings.load().codec, hardware)));
  });
}

}  // namespace pelko::rpc
