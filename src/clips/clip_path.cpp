/*
 * Decides whether a file named by a caller lies under the clip folder, and hands back its resolved
 * path if so. check_clip_path takes the root from the settings, check_path_in resolves both sides,
 * and path_within compares the results.
 */
#include "src/clips/clip_path.h"

#include "src/common/fs.h"
#include "src/settings/settings.h"

namespace pelko::clips {

// Compares whole components, so root /v/clips accepts /v/clips/a.mp4 but not /v/clips2/a.mp4. The
// root itself also passes. Nothing is resolved here, so callers pass canonical paths.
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
  std::error_code ec;
  std::filesystem::path canonical_root = std::filesystem::canonical(root, ec);
  if (ec) canonical_root = root;
  // Resolving symlinks and ".." before the comparison keeps a link inside the root from passing
  // for a file elsewhere. It also requires that the file exists.
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected("no such clip: " + fs::os_error_text(ec));
  if (!path_within(canonical, canonical_root)) return std::unexpected(outside_text);
  return canonical;
}

std::expected<std::filesystem::path, std::string> check_clip_path(const std::string& path) {
  auto root = settings::clip_directory();
  if (!root) return std::unexpected(root.error());
  return check_path_in(*root, path, "that file is outside the save location");
}

std::filesystem::path sibling_path(const std::filesystem::path& path, const char* extension) {
  std::filesystem::path out = path;
  out.replace_extension(extension);
  return out;
}

}  // namespace pelko::clips
