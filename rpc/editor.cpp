/*
 * Registers the editor's commands and turns an export's progress into page events. export_edit
 * reads the project, builds the event callbacks and starts the job; the page then follows it
 * through those events or by asking export_status. One ExportJob is shared by reference between
 * the start, status and cancel bodies.
 */
#include "rpc/editor.h"

#include "features/editor/export_job.h"
#include "features/editor/ffmpeg_locate.h"
#include "rpc/args.h"
#include "rpc/music_picker.h"
#include "rpc/respond.h"

namespace pelko::rpc {

using invocation::Invocation;

namespace {

void emit(const host_api::AppHandle& app, std::string_view name, const json::Json& payload) {
  if (app.events) (void)app.events->emit(name, payload);  // refused only for a malformed name; these are fixed
}

// Each refusal replies and returns, so the job is started only with a project that could be read.
// The reply tells how the start went, not how the export ended.
void export_edit(editor::ExportJob& exports, Invocation& inv) {
  auto arg = find_invoke_arg(inv, "project");
  if (!arg) return respond_error(inv, arg.error());
  auto project = editor::read_edit_project(**arg);
  if (!project) return respond_error(inv, invalid_args("project", inv.command, project.error()));
  respond_unit(inv, exports.start(*project, export_events(inv.app), editor::locate_ffmpeg()));
}

}  // namespace

// The callbacks hold their own copy of the handle, because the invocation it came from can be gone
// before the export ends.
editor::ExportEvents export_events(const host_api::AppHandle& app) {
  return {[app](double fraction) { emit(app, "editor:export-progress", json::Json(fraction)); },
          [app] { emit(app, "editor:export-done", nullptr); }};
}

json::Json export_status_json(const editor::ExportStatus& s) {
  return json::Json{{"running", s.running},
                    {"progress", s.progress},
                    {"lastOutput", text_or_null(s.last_output)},
                    {"problem", text_or_null(s.problem)}};
}

void register_editor_commands(CommandTable& table, editor::ExportJob& exports) {
  table.add("pick_music", CommandKind::Task, pick_music);
  table.add("editor_available", CommandKind::Sync,
            [](Invocation& inv) { respond_bool(inv, editor::locate_ffmpeg().has_value()); });
  table.add("export_edit", CommandKind::Sync, [&exports](Invocation& inv) { export_edit(exports, inv); });
  table.add("export_status", CommandKind::Sync,
            [&exports](Invocation& inv) { respond_json(inv, export_status_json(exports.status())); });
  table.add("cancel_export", CommandKind::Sync, [&exports](Invocation& inv) {
    exports.cancel();
    // An empty result counts as success, so cancelling replies null whether or not an export was
    // running.
    respond_unit(inv, {});
  });
}

}  // namespace pelko::rpc
