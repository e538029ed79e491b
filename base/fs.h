#pragma once
// File-system helpers shared by every subsystem.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace pelko::fs {

// "No such file or directory (os error 2)": the system's message and the code.
std::string os_error_text(const std::error_code& ec);
std::string os_error_text(int errno_value);

// The path as UTF-8 display text.
std::string display_path(const std::filesystem::path& path);

// Fills a file through its descriptor (open for reading and writing); an error is
// returned by publish_file as it is.
using FileFill = std::function<std::expected<void, std::string>(int fd)>;

struct PublishOptions {
  // Replaces a file of that name, keeping the permissions it had; else the name must be
  // free and an existing file is never replaced.
  bool replace = false;
  // The temporary's name is the path, this tail and a random number.
  std::string temporary_tail = ".part-";
  // Without `replace`: the name to try next when the chosen one was taken meanwhile (up
  // to 20 names; the same name again ends the tries). None: the taken name is the error.
  std::function<std::filesystem::path()> next_name;
};

// Publishes a file so that a crash or a power cut never leaves a half-written one under
// its name: a temporary in the same folder (created exclusively, mode 0644) is filled,
// synced and renamed into place (without replace: renameat2 RENAME_NOREPLACE, or
// link and unlink where the file system has no such rename), then the folder is synced
// (best effort). The temporary is removed on every failure. Returns the name it took;
// errors: the fill's, else os_error_text.
std::expected<std::filesystem::path, std::string> publish_file(const std::filesystem::path& path, const FileFill& fill,
                                                               const PublishOptions& options = {});

// A file filled and synced under its temporary name (as publish_file makes one for
// `path`), not yet in place: for files published beside another once that one has its
// name (a clip's sidecar), written meanwhile. Removed unless it was published.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Renames it to `path` as publish_file does (`options.replace`, `next_name`) and gives
  // the name it took; the folder is not synced: the caller syncs it once for all it
  // placed. A failure removes the temporary.
  std::expected<std::filesystem::path, std::string> publish(const std::filesystem::path& path,
                                                            const PublishOptions& options = {});

  // Where its time went, in seconds.
  double filled_in() const { return filled_in_; }
  double synced_in() const { return synced_in_; }

 private:
  friend std::expected<StagedFile, std::string> stage_file(const std::filesystem::path&, const FileFill&,
                                                           const PublishOptions&);
  explicit StagedFile(std::filesystem::path temporary) : temporary_(std::move(temporary)) {}
  void remove();
  std::filesystem::path temporary_;
  double filled_in_ = 0;
  double synced_in_ = 0;
};

// The first half of publish_file: the temporary for `path` filled and synced. `options`
// give its name's tail and, with `replace`, the permissions of the file at `path`.
std::expected<StagedFile, std::string> stage_file(const std::filesystem::path& path, const FileFill& fill,
                                                  const PublishOptions& options = {});

// stage_file of `bytes` as write_file_atomic names its temporary; published with
// `replace`, it stands for write_file_atomic.
std::expected<StagedFile, std::string> stage_bytes(const std::filesystem::path& path, std::string_view bytes);

// Writes every byte, across short writes and interruptions. Errors carry os_error_text.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// publish_file of `bytes`, replacing the file. Errors carry os_error_text.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Flushes a folder's entries to the disk, so that a rename into it survives a power cut.
// An empty path is the working folder (the parent of a bare file name).
std::expected<void, std::string> sync_directory(const std::filesystem::path& folder);

std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Reads a regular file of at most `max_bytes` for a page-chosen or crafted name: the
// open never blocks (a FIFO) and the descriptor that was checked is the one read, so
// neither a FIFO nor a device nor a huge file can hold or flood the caller.
// Errors: os_error_text, "not a regular file", "larger than {max_bytes} bytes".
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// $XDG_CONFIG_HOME, else $HOME/.config; none when neither is set.
std::optional<std::filesystem::path> config_home();
// The XDG videos folder (user-dirs.dirs), else $HOME/Videos; none without HOME.
std::optional<std::filesystem::path> videos_dir();

}  // namespace pelko::fs
