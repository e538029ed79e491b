#pragma once
// The editor's commands.
#include "base/host_api.h"
#include "base/json.h"
#include "rpc/command_table.h"

namespace pelko::editor {
class ExportJob;
struct ExportEvents;
struct ExportStatus;
}  // namespace pelko::editor
namespace pelko::rpc {

// pick_music (a task), editor_available, export_edit, export_status, cancel_export.
// `exports` must outlive the table's use.
void register_editor_commands(CommandTable& table, editor::ExportJob& exports);

// An export's events for the page: "editor:export-progress" with the fraction done,
// then "editor:export-done" with null. `app`'s emitter outlives the export.
editor::ExportEvents export_events(const host_api::AppHandle& app);

// The reply of export_status: {"running","progress","lastOutput","problem"}.
json::Json export_status_json(const editor::ExportStatus& s);

}  // namespace pelko::rpc
