#pragma once
// The clip folder as the page sees it: one entry per MP4 file directly inside.
#include "features/clips/clip_meta.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelko::clips {

struct ClipEntry {
  std::string id;
  std::string title;
  std::string target;
  std::string path;
  std::optional<std::string> thumbnail;
  double duration_secs = 0;
  std::uint64_t size_bytes = 0;
  std::uint64_t created_at_ms = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::string codec;
};

// The clip's ".json" sidecar; none when it is missing, unreadable or invalid.
std::optional<ClipMeta> read_sidecar(const std::filesystem::path& clip);

// Entries in the folder's listing order; an unreadable folder gives none.
std::vector<ClipEntry> read_clip_entries(const std::filesystem::path& folder);

// Stable, newest (largest createdAtMs) first.
void sort_clip_entries(std::vector<ClipEntry>& entries);

// Whether a file name's extension is "mp4" in any letter case.
bool has_mp4_extension(const std::filesystem::path& name);

}  // namespace pelko::clips
