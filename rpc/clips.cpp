#include "rpc/clips.h"

#include "features/clips/clip_delete.h"
#include "features/clips/clip_listing.h"
#include "features/clips/clip_path.h"
#include "features/clips/desktop_open.h"
#include "rpc/args.h"
#include "rpc/respond.h"
#include "features/editor/export_job.h"
#include "features/editor/ffmpeg_locate.h"
#include "rpc/music_picker.h"
#include "features/settings/settings.h"

namespace pelko::clips {

using command::CommandKind;
using command::Invocation;

namespace {

void list_clips(const settings::SettingsStore& settings, Invocation& inv) {
  auto folder = settings.clip_directory();
  if (!folder) return command::respond_error(inv, folder.error());
  auto entries = read_clip_entries(*folder);
  sort_clip_entries(entries);
  command::respond_json(inv, clip_entries_to_json(entries));
}

std::expected<void, std::string> open_clip(const settings::SettingsStore& settings, DesktopOpener& opener,
                                           const std::string& path) {
  auto clip = check_clip_path(settings, path);
  if (!clip) return std::unexpected(clip.error());
  if (auto r = opener.open_with_default_program(*clip); !r)
    return std::unexpected("could not open the clip: " + r.error());
  return {};
}

std::expected<void, std::string> reveal_clip(const settings::SettingsStore& settings, DesktopOpener& opener,
                                             const std::string& path) {
  auto clip = check_clip_path(settings, path);
  if (!clip) return std::unexpected(clip.error());
  if (auto r = opener.reveal_in_file_manager(*clip); !r)
    return std::unexpected("could not open Explorer: " + r.error());
  return {};
}

std::expected<void, std::string> open_clip_directory(const settings::SettingsStore& settings, DesktopOpener& opener) {
  auto folder = settings.clip_directory();
  if (!folder) return std::unexpected(folder.error());
  if (auto r = opener.open_with_default_program(*folder); !r)
    return std::unexpected("could not open Explorer: " + r.error());
  return {};
}

// A body that reads the text argument `path` and replies null or the action's text.
command::CommandBody path_action(std::function<std::expected<void, std::string>(const std::string&)> action) {
  return [action = std::move(action)](Invocation& inv) {
    auto path = command::string_arg(inv, "path");
    if (!path) return command::respond_error(inv, path.error());
    command::respond_unit(inv, action(*path));
  };
}

void export_edit(editor::ExportJob& exports, Invocation& inv) {
  auto arg = command::find_invoke_arg(inv, "project");
  if (!arg) return command::respond_error(inv, arg.error());
  auto project = editor::read_edit_project(**arg);
  if (!project) return command::respond_error(inv, command::invalid_args("project", inv.command, project.error()));
  command::respond_unit(inv, exports.start(*project, inv.app, editor::locate_ffmpeg()));
}

}  // namespace

void register_commands(command::CommandTable& table, const settings::SettingsStore& settings, DesktopOpener& opener,
                       editor::ExportJob& exports) {
  // Tasks: a large folder takes the listing a while, and the file manager's bus may
  // not answer for seconds; neither may hold the main thread.
  table.add("list_clips", CommandKind::Task, [&settings](Invocation& inv) { list_clips(settings, inv); });
  table.add("delete_clip", CommandKind::Sync,
            path_action([&settings](const std::string& path) { return delete_clip(settings, path); }));
  table.add("open_clip", CommandKind::Sync,
            path_action([&settings, &opener](const std::string& path) { return open_clip(settings, opener, path); }));
  table.add("reveal_clip", CommandKind::Task,
            path_action([&settings, &opener](const std::string& path) { return reveal_clip(settings, opener, path); }));
  table.add("open_clip_directory", CommandKind::Sync, [&settings, &opener](Invocation& inv) {
    command::respond_unit(inv, open_clip_directory(settings, opener));
  });
  table.add("pick_music", CommandKind::Task, editor::pick_music);
  table.add("editor_available", CommandKind::Sync,
            [](Invocation& inv) { command::respond_bool(inv, editor::locate_ffmpeg().has_value()); });
  table.add("export_edit", CommandKind::Sync, [&exports](Invocation& inv) { export_edit(exports, inv); });
  table.add("export_status", CommandKind::Sync,
            [&exports](Invocation& inv) { command::respond_json(inv, exports.status()); });
  table.add("cancel_export", CommandKind::Sync, [&exports](Invocation& inv) {
    exports.cancel();
    command::respond_unit(inv, {});
  });
}

}  // namespace pelko::clips
