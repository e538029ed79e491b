/*
 * The guard resolves the requested path on disk and then compares it with the resolved clip
 * folder, name by name. Resolving has to come first, because the comparison looks only at the text
 * of the paths and would take ".." for an ordinary name.
 */
#include "features/clips/clip_path.h"

#include "base/fs.h"
#include "features/settings/settings.h"

#include <cerrno>
#include <cstdlib>

namespace pelko::clips {

namespace {

// realpath(3) itself, so the errors are the system's (an empty path is ENOENT).
std::expected<std::filesystem::path, int> real_path(const std::filesystem::path& path) {
  // Given a null buffer, realpath allocates the result, which is freed here after copying.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::unexpected(errno);
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

bool path_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || p->native() != r->native()) return false;
  }
  return true;
}

std::expected<std::filesystem::path, std::string> check_path_in(const std::filesystem::path& root,
                                                                const std::filesystem::path& path,
                                                                const std::string& outside_text) {
  auto canonical_root = real_path(root);
  auto resolved = real_path(path);
  if (!resolved) return std::unexpected("no such clip: " + fs::os_error_text(resolved.error()));
  // A root that cannot be resolved is compared as given. The path itself has to exist, or the call
  // has already failed.
  if (!path_within(*resolved, canonical_root ? *canonical_root : root)) return std::unexpected(outside_text);
  // Callers get the resolved path, with links already followed.
  return *resolved;
}

std::expected<std::filesystem::path, std::string> check_clip_path(const settings::SettingsStore& settings,
                                                                  const std::string& path) {
  auto root = settings.clip_directory();
  if (!root) return std::unexpected(root.error());
  return check_path_in(*root, path, "that file is outside the save location");
}

std::filesystem::path sibling_path(const std::filesystem::path& path, const char* extension) {
  std::filesystem::path out = path;
  // Only the last extension changes: match.1.mp4 gives match.1.json. A name without one gains it,
  // and the disk is not consulted.
  out.replace_extension(extension);
  return out;
}

}  // namespace pelko::clips
