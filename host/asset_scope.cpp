#include "host/asset_scope.h"

#include "base/fs.h"

#include <algorithm>

namespace pelko::host {

namespace stdfs = std::filesystem;

// Component-wise, so "/v/clips2/a" is not inside "/v/clips".
static bool is_strictly_inside(const stdfs::path& file, const stdfs::path& dir) {
  auto [d, f] = std::mismatch(dir.begin(), dir.end(), file.begin(), file.end());
  return d == dir.end() && f != file.end();
}

std::expected<void, std::string> FolderScope::allow_directory(const stdfs::path& dir, bool recursive) {
  std::error_code ec;
  auto canonical = stdfs::canonical(dir, ec);
  if (ec) return std::unexpected(fs::os_error_text(ec));
  if (!stdfs::is_directory(canonical, ec)) return std::unexpected(fs::display_path(dir) + " is not a folder");
  std::lock_guard lock(mutex_);
  grants_.push_back({std::move(canonical), recursive});
  return {};
}

std::optional<stdfs::path> FolderScope::resolve(const stdfs::path& file) const {
  if (!file.is_absolute()) return std::nullopt;
  std::error_code ec;
  auto canonical = stdfs::canonical(file, ec);
  if (ec || !stdfs::is_regular_file(canonical, ec)) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (const auto& g : grants_) {
    bool inside = g.recursive ? is_strictly_inside(canonical, g.dir) : canonical.parent_path() == g.dir;
    if (inside) return canonical;
  }
  return std::nullopt;
}

bool FolderScope::is_allowed(const stdfs::path& file) const { return resolve(file).has_value(); }

}  // namespace pelko::host
