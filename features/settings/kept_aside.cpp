/*
 * Moves a file that cannot be read out of the way of the next write and queues a notice about it
 * for the page. The file is read and judged first, then renamed to a free name beside it; the log
 * line and the notice follow only a successful move. Notices gather under a lock until take()
 * empties the list.
 */
#include "features/settings/kept_aside.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "base/fs.h"
#include "base/log.h"
#include "features/settings/settings.h"

namespace pelko::settings {

void KeptAsideNotices::add(std::string text) {
  std::lock_guard guard(lock_);
  texts_.push_back(std::move(text));
}

std::vector<std::string> KeptAsideNotices::take() {
  std::lock_guard guard(lock_);
  // The list is emptied under the same lock that reads it, so a notice added meanwhile lands in
  // this result or the next, never in both.
  return std::exchange(texts_, {});
}

namespace {

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// A rename that never replaces what has the new name. File systems without the flag
// get a check and a plain rename: the callers hold their store's lock.
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two errors lead to the fallback; any other, EEXIST for a taken name included, goes
  // back to the caller.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link with the new name also counts as
  // taken.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::expected<void, std::string> keep_aside_if_unreadable(const std::filesystem::path& path,
                                                          bool (*readable)(std::string_view text),
                                                          std::string_view consequence, KeptAsideNotices& notices) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return {};
  auto text = read_text_file(path);
  if (text && readable(*text)) return {};
  const std::string stamp = utc_stamp();
  std::filesystem::path aside;
  int error = EEXIST;
  // Starting at EEXIST lets the first try run, and only a taken name leads to another. The first
  // name has no number, the second ends in "-2"; after 100 taken names EEXIST itself becomes the
  // error.
  for (int n = 1; error == EEXIST && n <= 100; ++n) {
    aside = path;
    aside += n == 1 ? ".unreadable-" + stamp : fmt::format(".unreadable-{}-{}", stamp, n);
    error = rename_without_replacing(path, aside);
  }
  if (error != 0) return std::unexpected(fs::os_error_text(error));
  const std::string name = fs::display_path(path.filename());
  log::warn(log::kTarget, "{} could not be read ({}); kept it as {}", fs::display_path(path),
            text ? "not a valid record" : text.error(), fs::display_path(aside));
  notices.add(
      fmt::format("{} could not be read, so {}; the file is kept as {}", name, consequence, fs::display_path(aside)));
  return {};
}

}  // namespace pelko::settings
