#pragma once
// The clip library's and the editor's commands.
#include "rpc/command_table.h"

namespace pelko::editor {
class ExportJob;
}
namespace pelko::settings {
class SettingsStore;
}

namespace pelko::clips {

class DesktopOpener;

// list_clips (a task), delete_clip, open_clip, reveal_clip (a task),
// open_clip_directory, pick_music (a task), editor_available, export_edit,
// export_status, cancel_export. The bodies keep the references: `settings`, `opener`
// and `exports` must outlive the table's use.
void register_commands(command::CommandTable& table, const settings::SettingsStore& settings, DesktopOpener& opener,
                       editor::ExportJob& exports);

}  // namespace pelko::clips
