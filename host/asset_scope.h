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

#include <filesystem>
#include <mutex>
#include <vector>

namespace pelko::host {

class FolderScope final : public AssetScope {
 public:
  std::expected<void, std::string> allow_directory(const std::filesystem::path& dir, bool recursive) override;
  bool is_allowed(const std::filesystem::path& file) const override;

  // The canonical form of an allowed regular file, or nothing.
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& file) const;

 private:
  struct Grant {
    std::filesystem::path dir;
    bool recursive;
  };
  mutable std::mutex mutex_;
  std::vector<Grant> grants_;
};

}  // namespace pelko::host
