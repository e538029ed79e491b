#pragma once
// The guard every page-named path passes before a file action: it must resolve,
// on disk, to the clip folder or something below it.
#include <expected>
#include <filesystem>
#include <string>

namespace pelko::settings {
class SettingsStore;
}

namespace pelko::clips {

// Whether `path` is `root` or lies below it, compared name by name (so
// "/videos/clips2" is not inside "/videos/clips").
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

// The canonical path of `path` when it lies in `root` (itself canonicalised when it
// can be); "no such clip: {}" or `outside_text` otherwise.
std::expected<std::filesystem::path, std::string> check_path_in(const std::filesystem::path& root,
                                                                const std::filesystem::path& path,
                                                                const std::string& outside_text);

// check_path_in against the current clip folder, refusing with
// "that file is outside the save location".
std::expected<std::filesystem::path, std::string> check_clip_path(const settings::SettingsStore& settings,
                                                                  const std::string& path);

// The path with its last extension replaced (sidecar "json", thumbnail "jpg").
std::filesystem::path sibling_path(const std::filesystem::path& path, const char* extension);

}  // namespace pelko::clips
