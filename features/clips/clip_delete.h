#pragma once
// Deleting a clip the page names: the entry itself, then its sidecar and thumbnail.
#include <expected>
#include <filesystem>
#include <string>

namespace pelko::settings {
class SettingsStore;
}

namespace pelko::clips {

// Removes the entry that `path` names (a symbolic link itself, never what it points
// to; unlink only, so a folder is refused), provided the folder holding it is `root`
// or lies below it; then its ".json" and ".jpg" siblings, each only when it is a
// regular file. The folder is opened once and every step works relative to it, so
// a folder swapped after the check cannot redirect the removal.
// Errors: "no such clip: {}", `outside_text`, "could not delete the clip: {}".
std::expected<void, std::string> delete_clip_in(const std::filesystem::path& root, const std::filesystem::path& path,
                                                const std::string& outside_text);

// delete_clip_in against the current clip folder, refusing with
// "that file is outside the save location".
std::expected<void, std::string> delete_clip(const settings::SettingsStore& settings, const std::string& path);

}  // namespace pelko::clips
