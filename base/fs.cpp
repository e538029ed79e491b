#include "base/fs.h"

#include "base/log.h"
#include "base/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

namespace pelko::fs {

std::string os_error_text(int errno_value) {
  return std::string(std::strerror(errno_value)) + " (os error " + std::to_string(errno_value) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

std::string display_path(const std::filesystem::path& path) { return path.string(); }

namespace {

// Moves `tmp` to `path`; without `replace` only while no file has that name (EEXIST
// then). 0 or the errno. FAT and exFAT have no hard links, so the no-replace rename
// comes first; the link is for file systems without that rename.
int move_into_place(const std::filesystem::path& tmp, const std::filesystem::path& path, bool replace) {
  if (replace) return ::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(tmp.c_str(), path.c_str()) != 0) return errno;
  ::unlink(tmp.c_str());
  return 0;
}

// Another writer may take the chosen name between the choice and the rename; this many
// names are tried before giving up.
constexpr int kNameAttempts = 20;

template <class Instant>
double seconds_between(Instant from, Instant to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

StagedFile::StagedFile(StagedFile&& other) noexcept
    : temporary_(std::exchange(other.temporary_, {})), filled_in_(other.filled_in_), synced_in_(other.synced_in_) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    remove();
    temporary_ = std::exchange(other.temporary_, {});
    filled_in_ = other.filled_in_;
    synced_in_ = other.synced_in_;
  }
  return *this;
}

StagedFile::~StagedFile() { remove(); }

void StagedFile::remove() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

std::expected<std::filesystem::path, std::string> StagedFile::publish(const std::filesystem::path& chosen,
                                                                      const PublishOptions& options) {
  if (temporary_.empty()) return std::unexpected(os_error_text(EBADF));
  auto path = chosen;
  int error = move_into_place(temporary_, path, options.replace);
  for (int attempt = 1; error == EEXIST && options.next_name && attempt < kNameAttempts; ++attempt) {
    auto next = options.next_name();
    if (next == path) break;
    path = std::move(next);
    error = move_into_place(temporary_, path, false);
  }
  if (error != 0) {
    remove();
    return std::unexpected(os_error_text(error));
  }
  temporary_.clear();
  return path;
}

std::expected<StagedFile, std::string> stage_file(const std::filesystem::path& path, const FileFill& fill,
                                                  const PublishOptions& options) {
  auto tmp = path;
  tmp += options.temporary_tail + std::to_string(std::random_device{}());
  UniqueFd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(os_error_text(errno));
  // Owns the temporary from here: an early return removes it.
  StagedFile staged(tmp);
  // The replacement keeps the permissions the user gave the file it replaces.
  if (struct stat old; options.replace && ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
                       ::fchmod(fd.get(), old.st_mode & 07777) != 0)
    return std::unexpected(os_error_text(errno));
  const auto began = std::chrono::steady_clock::now();
  if (auto filled = fill(fd.get()); !filled) return std::unexpected(std::move(filled.error()));
  const auto was_filled = std::chrono::steady_clock::now();
  // Synced before it is published: a power cut must not leave an empty file behind a success.
  // fdatasync keeps the bytes and what reading them needs (size, blocks) and leaves out the
  // times, sparing the second metadata write fsync may cost.
  if (::fdatasync(fd.get()) != 0) return std::unexpected(os_error_text(errno));
  const auto synced = std::chrono::steady_clock::now();
  if (int closed = fd.close(); closed != 0) return std::unexpected(os_error_text(closed));
  staged.filled_in_ = seconds_between(began, was_filled);
  staged.synced_in_ = seconds_between(was_filled, synced);
  return staged;
}

std::expected<std::filesystem::path, std::string> publish_file(const std::filesystem::path& chosen,
                                                               const FileFill& fill, const PublishOptions& options) {
  auto staged = stage_file(chosen, fill, options);
  if (!staged) return std::unexpected(std::move(staged.error()));
  const auto synced = std::chrono::steady_clock::now();
  auto path = staged->publish(chosen, options);
  if (!path) return path;
  // The file is in place by now; a folder that cannot be synced does not undo that.
  (void)sync_directory(path->parent_path());  // best effort: the file itself is synced
  log::debug(log::kTarget, "{} filled in {:.3f} s, synced in {:.3f} s, published in {:.3f} s", display_path(*path),
             staged->filled_in(), staged->synced_in(), seconds_between(synced, std::chrono::steady_clock::now()));
  return path;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

PublishOptions replacing() {
  PublishOptions options;
  options.replace = true;
  options.temporary_tail = ".tmp-" + std::to_string(::getpid()) + "-";
  return options;
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  auto published = publish_file(
      path, [&](int fd) { return write_all(fd, bytes); }, replacing());
  if (!published) return std::unexpected(published.error());
  return {};
}

std::expected<StagedFile, std::string> stage_bytes(const std::filesystem::path& path, std::string_view bytes) {
  return stage_file(
      path, [&](int fd) { return write_all(fd, bytes); }, replacing());
}

std::expected<void, std::string> sync_directory(const std::filesystem::path& folder) {
  const UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error_text(errno));
  const int rc = ::fsync(fd.get());
  const int err = errno;
  // Some file systems cannot sync a folder; the file itself is synced by then.
  if (rc != 0 && err != EINVAL && err != EROFS) return std::unexpected(os_error_text(err));
  return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error_text(errno));
  auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return fail(too_large);
  // The size is read again as it goes: the file may grow, and some report none.
  std::string out(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes) + 1, '\0');
  std::size_t done = 0;
  for (;;) {
    if (done == out.size()) {
      if (out.size() > max_bytes) return fail(too_large);
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

static std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::filesystem::path(v);
}

std::optional<std::filesystem::path> config_home() {
  if (auto p = env_path("XDG_CONFIG_HOME"); p && p->is_absolute()) return p;
  if (auto home = env_path("HOME")) return *home / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> videos_dir() {
  auto home = env_path("HOME");
  if (!home) return std::nullopt;
  // XDG_VIDEOS_DIR="$HOME/Videos" in user-dirs.dirs
  if (auto cfg = config_home()) {
    std::ifstream in(*cfg / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("XDG_VIDEOS_DIR=", 0) != 0) continue;
      std::string v = line.substr(15);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (v.rfind("$HOME", 0) == 0) v = home->string() + v.substr(5);
      if (!v.empty() && v[0] == '/' && std::filesystem::path(v) != *home) return std::filesystem::path(v);
    }
  }
  return *home / "Videos";
}

}  // namespace pelko::fs
