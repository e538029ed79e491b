/*
 * Starts from an empty table and passes it through one registration call per subsystem, handing
 * each only the parts of the context it takes. The finished table is returned by value. Repeated
 * names are not looked for here: run_app asks the table for them and logs a warning for each.
 */
#include "app/command_registry.h"

#include "app/configuration.h"
#include "rpc/capture.h"
#include "rpc/audio.h"
#include "rpc/clips.h"
#include "rpc/editor.h"
#include "rpc/respond.h"
#include "rpc/encoders.h"
#include "rpc/hotkeys.h"
#include "rpc/session.h"
#include "rpc/settings.h"

// Each subsystem adds its register_<feature>_commands call below.

namespace pelko::app {

static void register_app_commands(rpc::CommandTable& table) {
  table.add("app_version", rpc::CommandKind::Sync,
            [](invocation::Invocation& inv) { rpc::respond_string(inv, std::string(kVersion)); });
}

rpc::CommandTable build_command_table(AppContext& context) {
  rpc::CommandTable table;
  register_app_commands(table);
  rpc::register_audio_commands(table, context.audio_levels);
  rpc::register_capture_commands(table);
  rpc::register_clip_commands(table, context.settings, context.opener);
  rpc::register_editor_commands(table, context.exports);
  // Dereferences the shared pointer that the context's own initializer fills, so it must not be
  // null here. The sessions' encoder factory was given the same probe.
  rpc::register_encoder_commands(table, context.settings, *context.hardware_encoders);
  rpc::register_hotkey_commands(table, context.hotkeys, context.settings);
  rpc::register_session_commands(table, context.sessions);
  rpc::register_settings_commands(table, context.settings, context.profiles);
  return table;
}

}  // namespace pelko::app
