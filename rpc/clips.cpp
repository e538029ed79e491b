/*
 * Connects the clip commands to the clip folder named in the settings and to the desktop's opener.
 * Commands that act on one clip share path_action, which reads the `path` argument, runs the
 * action and replies null or its error text. Opening and revealing first pass the path through
 * check_clip_path and use what it returns. Listing and opening the folder take no argument and
 * start from clip_directory instead.
 */
#include "rpc/clips.h"

#include "features/clips/clip_delete.h"
#include "features/clips/clip_listing.h"
#include "features/clips/clip_path.h"
#include "features/clips/desktop_open.h"
#include "rpc/args.h"
#include "rpc/respond.h"
#include "features/settings/settings.h"

namespace pelko::rpc {

using invocation::Invocation;

namespace {

// The reply of list_clips.
json::Json clip_entries_json(const std::vector<clips::ClipEntry>& entries) {
  // Starting from an explicit array makes a folder without clips reply [] and not null.
  json::Json out = json::Json::array();
  for (const auto& e : entries) {
    out.push_back(json::Json{{"id", e.id},
                             {"title", e.title},
                             {"target", e.target},
                             {"path", e.path},
                             {"thumbnail", text_or_null(e.thumbnail)},
                             {"durationSecs", e.duration_secs},
                             {"sizeBytes", e.size_bytes},
                             {"createdAtMs", e.created_at_ms},
                             {"width", e.width},
                             {"height", e.height},
                             {"fps", e.fps},
                             {"codec", e.codec}});
  }
  return out;
}

void list_clips(const settings::SettingsStore& settings, Invocation& inv) {
  auto folder = settings.clip_directory();
  // Without a clip folder the command replies with the settings' own error, and nothing is read.
  if (!folder) return respond_error(inv, folder.error());
  auto entries = clips::read_clip_entries(*folder);
  // Sorting is a separate step on the entries read, and the reply keeps the resulting order.
  clips::sort_clip_entries(entries);
  respond_json(inv, clip_entries_json(entries));
}

std::expected<void, std::string> open_clip(const settings::SettingsStore& settings, clips::DesktopOpener& opener,
                                           const std::string& path) {
  auto clip = clips::check_clip_path(settings, path);
  if (!clip) return std::unexpected(clip.error());
  // The opener gets the path that check_clip_path returned, not the text from the command, so the
  // check must stay ahead of this call. A refusal from the check is passed on as it is; only the
  // opener's error gets a prefix.
  if (auto r = opener.open_with_default_program(*clip); !r)
    return std::unexpected("could not open the clip: " + r.error());
  return {};
}

std::expected<void, std::string> reveal_clip(const settings::SettingsStore& settings, clips::DesktopOpener& opener,
                                             const std::string& path) {
  auto clip = clips::check_clip_path(settings, path);
  if (!clip) return std::unexpected(clip.error());
  // Same order as in open_clip: check first, then hand over the checked path.
  if (auto r = opener.reveal_in_file_manager(*clip); !r)
    return std::unexpected("could not open Explorer: " + r.error());
  return {};
}

std::expected<void, std::string> open_clip_directory(const settings::SettingsStore& settings,
                                                     clips::DesktopOpener& opener) {
  // The folder comes from the settings and not from the caller, so there is no path to check.
  auto folder = settings.clip_directory();
  if (!folder) return std::unexpected(folder.error());
  if (auto r = opener.open_with_default_program(*folder); !r)
    return std::unexpected("could not open Explorer: " + r.error());
  return {};
}

// A body that reads the text argument `path` and replies null or the action's text.
CommandBody path_action(std::function<std::expected<void, std::string>(const std::string&)> action) {
  // The action is moved into the returned closure because that closure runs after path_action has
  // returned.
  return [action = std::move(action)](Invocation& inv) {
    auto path = string_arg(inv, "path");
    // A missing or non-string path ends here, before the action runs.
    if (!path) return respond_error(inv, path.error());
    respond_unit(inv, action(*path));
  };
}

}  // namespace

// The handlers capture settings and opener by reference, so both must stay alive for as long as
// the table can run a command.
void register_clip_commands(CommandTable& table, const settings::SettingsStore& settings,
                            clips::DesktopOpener& opener) {
  // Tasks: a large folder takes the listing a while, and the file manager's bus may
  // not answer for seconds; neither may hold the main thread.
  table.add("list_clips", CommandKind::Task, [&settings](Invocation& inv) { list_clips(settings, inv); });
  table.add("delete_clip", CommandKind::Sync,
            path_action([&settings](const std::string& path) { return clips::delete_clip(settings, path); }));
  table.add("open_clip", CommandKind::Sync,
            path_action([&settings, &opener](const std::string& path) { return open_clip(settings, opener, path); }));
  table.add("reveal_clip", CommandKind::Task,
            path_action([&settings, &opener](const std::string& path) { return reveal_clip(settings, opener, path); }));
  // This command has no `path` argument, so it bypasses path_action, which would refuse the call
  // without one.
  table.add("open_clip_directory", CommandKind::Sync,
            [&settings, &opener](Invocation& inv) { respond_unit(inv, open_clip_directory(settings, opener)); });
}

}  // namespace pelko::rpc
