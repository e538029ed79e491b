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

// Each subsystem adds its register_commands call below.

namespace pelko::app {

static void register_app_commands(command::CommandTable& table) {
  table.add("app_version", command::CommandKind::Sync,
            [](command::Invocation& inv) { command::respond_string(inv, std::string(kVersion)); });
}

command::CommandTable build_command_table(AppContext& context) {
  command::CommandTable table;
  register_app_commands(table);
  audio::register_commands(table, context.audio_levels);
  capture::register_commands(table);
  clips::register_commands(table, context.settings, context.opener);
  editor::register_commands(table, context.exports);
  encoders::register_commands(table, context.settings, *context.hardware_encoders);
  hotkeys::register_commands(table, context.hotkeys, context.settings);
  session::register_commands(table, context.sessions);
  settings::register_commands(table, context.settings, context.profiles);
  return table;
}

}  // namespace pelko::app
