#pragma once
// The clip library's commands.
#include "rpc/command_table.h"

namespace pelko::settings {
class SettingsStore;
}

namespace pelko::clips {
class DesktopOpener;
}
namespace pelko::rpc {

// list_clips (a task), delete_clip, open_clip, reveal_clip (a task),
// open_clip_directory. The bodies keep the references: `settings` and `opener` must
// outlive the table's use.
void register_clip_commands(CommandTable& table, const settings::SettingsStore& settings, clips::DesktopOpener& opener);

}  // namespace pelko::rpc
