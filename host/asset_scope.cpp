/*
 * Keeps the list of granted folders and decides by it whether a file may be read. Two paths lead
 * to the same test: resolve() canonicalises a name and compares it, while open() first opens the
 * file and then compares the path the kernel reports for the descriptor. The grant list is shared
 * between threads, so the slow file system calls are made before the mutex is taken and only the
 * list itself is used under it.
 */
#include "host/asset_scope.h"

#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace pelko::host {

namespace stdfs = std::filesystem;

// Component-wise, so "/v/clips2/a" is not inside "/v/clips".
static bool is_strictly_inside(const stdfs::path& file, const stdfs::path& dir) {
  // With dir "/v/clips" and file "/v/clips/a/b", d reaches the end and f stops at "a": inside. For
  // "/v/clips" itself both reach the end, so a folder is not inside itself.
  auto [d, f] = std::mismatch(dir.begin(), dir.end(), file.begin(), file.end());
  return d == dir.end() && f != file.end();
}

std::expected<void, std::string> FolderScope::allow_directory(const stdfs::path& dir, bool recursive) {
  std::error_code ec;
  auto canonical = stdfs::canonical(dir, ec);
  if (ec) return std::unexpected(fs::os_error_text(ec));
  if (!stdfs::is_directory(canonical, ec)) return std::unexpected(fs::display_path(dir) + " is not a folder");
  std::lock_guard lock(mutex_);
  // Duplicates are kept on purpose of counting: a folder granted twice needs two revokes, since
  // revoke_directory() erases one entry.
  grants_.push_back({std::move(canonical), recursive});
  return {};
}

void FolderScope::revoke_directory(const stdfs::path& dir, bool recursive) {
  std::error_code ec;
  auto canonical = stdfs::canonical(dir, ec);
  // A folder deleted since its grant has no canonical form any more; the path as given is then
  // compared, which matches only if it was already written canonically.
  const stdfs::path& key = ec ? dir : canonical;
  std::lock_guard lock(mutex_);
  auto it = std::find_if(grants_.begin(), grants_.end(),
                         [&](const Grant& g) { return g.dir == key && g.recursive == recursive; });
  if (it != grants_.end()) grants_.erase(it);
}

// The caller holds mutex_ and passes a path with its symlinks resolved; the comparison is purely
// textual.
bool FolderScope::inside_locked(const stdfs::path& canonical) const {
  for (const auto& g : grants_) {
    // Without recursion only direct children count: for "/v/clips", "/v/clips/a.mp4" passes and
    // "/v/clips/sub/a.mp4" does not.
    bool inside = g.recursive ? is_strictly_inside(canonical, g.dir) : canonical.parent_path() == g.dir;
    if (inside) return true;
  }
  return false;
}

std::optional<stdfs::path> FolderScope::resolve(const stdfs::path& file) const {
  if (!file.is_absolute()) return std::nullopt;
  std::error_code ec;
  auto canonical = stdfs::canonical(file, ec);
  if (ec || !stdfs::is_regular_file(canonical, ec)) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (inside_locked(canonical)) return canonical;
  return std::nullopt;
}

bool FolderScope::is_allowed(const stdfs::path& file) const { return resolve(file).has_value(); }

std::optional<OpenedFile> FolderScope::open(const stdfs::path& file) const {
  if (!file.is_absolute()) return std::nullopt;
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  // Takes the descriptor over at once, so that each early return below closes it.
  OpenedFile opened(fd, {}, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char real[4096];
  auto link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), real, sizeof real);
  // readlink neither terminates its result nor reports truncation, so a completely filled buffer
  // is treated as a cut path and refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof real) return std::nullopt;
  stdfs::path real_path(std::string(real, static_cast<std::size_t>(n)));
  // A file unlinked since it was opened reads "… (deleted)" and is no path of the scope.
  if (!real_path.is_absolute() || st.st_nlink == 0) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    if (!inside_locked(real_path)) return std::nullopt;
  }
  return OpenedFile(opened.release(), std::move(real_path), static_cast<std::uint64_t>(st.st_size));
}

}  // namespace pelko::host
