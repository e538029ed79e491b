/*
 * Runs one file dialog and sends one reply for each way it can end: an error, a cancelled pick or
 * a chosen path.
 */
#include "rpc/music_picker.h"

#include "base/log.h"
#include "base/text.h"
#include "rpc/respond.h"

namespace pelko::rpc {

void pick_music(invocation::Invocation& inv) {
  if (!inv.app.dialogs) return respond_error(inv, "picker failed: receiving on a closed channel");
  const std::vector<host_api::DialogFilter> filters = {{"Audio", {"mp3", "wav", "m4a", "aac", "ogg", "flac"}}};
  auto answer = inv.app.dialogs->open_file("Choose a music track", filters);
  if (!answer) return respond_error(inv, "picker failed: " + answer.error());
  // An answer without a path means nothing was chosen, which is a success with null, not an error.
  if (!*answer) return respond_invoke(inv, std::string("null"));
  const std::filesystem::path& path = **answer;
  if (!path.is_absolute()) return respond_error(inv, "unusable file: " + text::utf8_lossy(path.native()));
  // The pick still answers: the page then fails to load the track and says so itself.
  if (inv.app.scope && path.has_parent_path())
    if (auto allowed = inv.app.scope->allow_directory(path.parent_path(), false); !allowed)
      log::warn(log::kTarget, "music folder not served: {}", allowed.error());
  std::string file_name = path.filename().native();
  // The name must be a plain one in valid UTF-8, or the page gets music instead: /a/b.mp3 gives
  // b.mp3, while a path ending in a slash has an empty name and gives music.
  bool ordinary = !file_name.empty() && file_name != "." && file_name != ".." && text::is_valid_utf8(file_name);
  json::Json reply = json::Json::object();
  reply["path"] = text::utf8_lossy(path.native());
  reply["name"] = ordinary ? file_name : "music";
  respond_json(inv, reply);
}

}  // namespace pelko::rpc
