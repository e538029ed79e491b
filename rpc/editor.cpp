#include "rpc/editor.h"

#include "features/editor/export_job.h"
#include "features/editor/ffmpeg_locate.h"
#include "rpc/args.h"
#include "rpc/music_picker.h"
#include "rpc/respond.h"

namespace pelko::editor {

using command::CommandKind;
using command::Invocation;

namespace {

void emit(const host::AppHandle& app, std::string_view name, const json::Json& payload) {
  if (app.events) (void)app.events->emit(name, payload);  // refused only for a malformed name; these are fixed
}

void export_edit(ExportJob& exports, Invocation& inv) {
  auto arg = command::find_invoke_arg(inv, "project");
  if (!arg) return command::respond_error(inv, arg.error());
  auto project = read_edit_project(**arg);
  if (!project) return command::respond_error(inv, command::invalid_args("project", inv.command, project.error()));
  command::respond_unit(inv, exports.start(*project, export_events(inv.app), locate_ffmpeg()));
}

}  // namespace

ExportEvents export_events(const host::AppHandle& app) {
  return {[app](double fraction) { emit(app, "editor:export-progress", json::Json(fraction)); },
          [app] { emit(app, "editor:export-done", nullptr); }};
}

json::Json export_status_json(const ExportStatus& s) {
  return json::Json{{"running", s.running},
                    {"progress", s.progress},
                    {"lastOutput", command::text_or_null(s.last_output)},
                    {"problem", command::text_or_null(s.problem)}};
}

void register_commands(command::CommandTable& table, ExportJob& exports) {
  table.add("pick_music", CommandKind::Task, pick_music);
  table.add("editor_available", CommandKind::Sync,
            [](Invocation& inv) { command::respond_bool(inv, locate_ffmpeg().has_value()); });
  table.add("export_edit", CommandKind::Sync, [&exports](Invocation& inv) { export_edit(exports, inv); });
  table.add("export_status", CommandKind::Sync,
            [&exports](Invocation& inv) { command::respond_json(inv, export_status_json(exports.status())); });
  table.add("cancel_export", CommandKind::Sync, [&exports](Invocation& inv) {
    exports.cancel();
    command::respond_unit(inv, {});
  });
}

}  // namespace pelko::editor
