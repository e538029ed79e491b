/*
 * Deletion pins the clip's parent folder with a descriptor, works out where that folder really is,
 * and checks that place against the root before unlinking by name relative to the descriptor. The
 * sidecar and thumbnail follow once the clip itself is gone. The order matters: a refusal at the
 * checks leaves everything in place, while a failure to remove a sibling is not reported.
 */
#include "features/clips/clip_delete.h"

#include "base/fs.h"
#include "base/unique_fd.h"
#include "features/clips/clip_path.h"
#include "features/settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace pelko::clips {

namespace {

class Folder {
 public:
  // O_DIRECTORY makes the open fail on anything but a folder. A failure leaves a negative
  // descriptor, which delete_clip_in tests before using it.
  explicit Folder(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

std::optional<std::filesystem::path> real_path(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

// Where the opened folder really is, whatever its name leads to by now.
std::optional<std::filesystem::path> location_of(const Folder& folder, const std::filesystem::path& name) {
  std::error_code ec;
  // On Linux this link gives the open folder's present path, even after a rename. Resolving the
  // name again is only the fallback, for instance when /proc is not mounted.
  auto where = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folder.fd()), ec);
  if (!ec && where.is_absolute()) return where;
  return real_path(name);
}

bool is_regular_entry(int dir, const std::filesystem::path& name) {
  // Not following links makes a symbolic link fail the test, so a linked sidecar or thumbnail is
  // left alone.
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::expected<void, std::string> delete_clip_in(const std::filesystem::path& root, const std::filesystem::path& path,
                                                const std::string& outside_text) {
  std::filesystem::path name = path.filename();
  // "x/", "x/." and "x/.." name no entry of their own: such a path can only be a folder.
  if (name.empty() || name == "." || name == "..") {
    // Nothing is deleted on this branch. The check only picks the error: a missing or outside path
    // gets its own text, a folder inside the root gets EISDIR.
    auto whole = check_path_in(root, path, outside_text);
    if (!whole) return std::unexpected(whole.error());
    return std::unexpected("could not delete the clip: " + fs::os_error_text(EISDIR));
  }
  // A bare file name has no parent, so it is taken from the working directory.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  Folder folder(parent);
  if (folder.fd() < 0) return std::unexpected("no such clip: " + fs::os_error_text(errno));
  struct stat st;
  // The entry itself is examined, so a dangling link passes here and is refused below, when its
  // target cannot be resolved.
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected("no such clip: " + fs::os_error_text(errno));
  auto where = location_of(folder, parent);
  auto canonical_root = real_path(root);
  // The folder's location has its links resolved, so the root must be resolved as well; otherwise
  // a root reached through a link would match nothing.
  const std::filesystem::path& inside = canonical_root ? *canonical_root : root;
  if (!where || !path_within(*where / name, inside)) return std::unexpected(outside_text);
  // A link is judged by where it leads, as the guard judges every path: one that
  // leads out of the folder is refused. One that stays inside goes itself, never
  // what it points to.
  if (S_ISLNK(st.st_mode)) {
    char* target = ::realpath((*where / name).c_str(), nullptr);
    if (!target) return std::unexpected("no such clip: " + fs::os_error_text(errno));
    const bool within = path_within(target, inside);
    std::free(target);
    if (!within) return std::unexpected(outside_text);
  }

  // Without AT_REMOVEDIR this call refuses folders.
  if (::unlinkat(folder.fd(), name.c_str(), 0) != 0)
    return std::unexpected("could not delete the clip: " + fs::os_error_text(errno));
  for (const char* extension : {"json", "jpg"}) {
    auto sibling = sibling_path(name, extension);
    // For a clip named a.json the first sibling is the clip's own name, which is skipped.
    if (sibling != name && is_regular_entry(folder.fd(), sibling)) ::unlinkat(folder.fd(), sibling.c_str(), 0);
  }
  return {};
}

std::expected<void, std::string> delete_clip(const settings::SettingsStore& settings, const std::string& path) {
  auto root = settings.clip_directory();
  if (!root) return std::unexpected(root.error());
  return delete_clip_in(*root, path, "that file is outside the save location");
}

}  // namespace pelko::clips
