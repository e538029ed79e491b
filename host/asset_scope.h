#pragma once
// The asset protocol's access scope: which files the page may read through
// either door (the image scheme and the loopback media origin).
//
// Folders are stored canonical (symlinks resolved); a file is checked by its
// canonical path, so `..`, symlinks pointing out and sibling folders whose names
// merely extend an allowed one ("clips2" beside "clips") are refused.
// Thread-safe: grants come from the main thread and task threads, checks from the
// main loop and the media server's connection threads.
#include "base/host_api.h"
#include "base/unique_fd.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace pelko::host {

// A file of the scope, opened once: what is served is what was checked. Owns the
// descriptor.
class OpenedFile {
 public:
  OpenedFile(int fd, std::filesystem::path real_path, std::uint64_t size)
      : fd_(fd), real_path_(std::move(real_path)), size_(size) {}
  OpenedFile(OpenedFile&&) noexcept = default;
  OpenedFile& operator=(OpenedFile&&) = delete;
  int fd() const { return fd_.get(); }
  // Hands the descriptor over (to a stream that closes it).
  int release() { return fd_.release(); }
  const std::filesystem::path& real_path() const { return real_path_; }
  std::uint64_t size() const { return size_; }

 private:
  UniqueFd fd_;
  std::filesystem::path real_path_;
  std::uint64_t size_;
};

class FolderScope final : public host_api::AssetScope {
 public:
  std::expected<void, std::string> allow_directory(const std::filesystem::path& dir, bool recursive) override;
  bool is_allowed(const std::filesystem::path& file) const override;

  // Drops one grant made with the same folder and recursion (the clip folder's,
  // when the clip folder changes); other grants of that folder stay.
  void revoke_directory(const std::filesystem::path& dir, bool recursive) override;

  // The canonical form of an allowed regular file, or nothing.
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& file) const;

  // Opens an absolute path for reading without following a final symlink and
  // without blocking (a FIFO or device is opened, then refused), and keeps it only
  // when the descriptor is a regular file whose real path (the kernel's, read from
  // /proc/self/fd) lies in the scope. A swap between check and use cannot happen:
  // the check is made on what was opened.
  std::optional<OpenedFile> open(const std::filesystem::path& file) const;

 private:
  struct Grant {
    std::filesystem::path dir;
    bool recursive;
  };
  bool inside_locked(const std::filesystem::path& canonical) const;
  mutable std::mutex mutex_;
  std::vector<Grant> grants_;
};

}  // namespace pelko::host
