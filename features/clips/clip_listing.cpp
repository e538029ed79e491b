/*
 * Listing walks the clip folder once, without descending, and turns each usable MP4 into an entry.
 * Values come from the sidecar where it has them; duration and creation time otherwise fall back
 * to the video file itself. A bad sidecar therefore costs an entry some details but does not hide
 * the clip. Sorting is a separate step for the caller.
 */
#include "features/clips/clip_listing.h"

#include "features/clips/clip_meta.h"
#include "features/clips/clip_path.h"
#include "features/clips/mp4_boxes.h"
#include "base/fs.h"
#include "base/text.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

namespace pelko::clips {

std::optional<ClipMeta> read_sidecar(const std::filesystem::path& clip) {
  // A FIFO or a large file named like a sidecar must not hang or slow the listing.
  auto text = fs::read_regular_file(sibling_path(clip, "json"), kMaxSidecarBytes);
  // Invalid UTF-8 is refused before parsing, so the text fields copied into an entry can be shown
  // as they are.
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  auto meta = parse_clip_meta(*text);
  if (!meta) return std::nullopt;
  return *meta;
}

namespace {

std::uint64_t modified_ms(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  // Whole seconds and the nanosecond part are joined as milliseconds: 1700000000 s and 250000000
  // ns give 1700000000250. An unreadable or pre-1970 time gives 0, which sorts last.
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

std::optional<ClipEntry> read_entry(const std::filesystem::path& folder, const std::filesystem::path& name) {
  // The name is tested first, so other files cost no disk access.
  if (!has_mp4_extension(name)) return std::nullopt;
  std::filesystem::path path = folder / name;
  ClipEntry e;
  std::string stem = name.stem().native();
  // Clips whose names are not valid UTF-8 all get the id "Clip", so an id need not be unique.
  e.title = text::is_valid_utf8(stem) ? stem : "Clip";
  e.id = e.title;
  e.path = text::utf8_lossy(path.native());

  auto meta = read_sidecar(path);
  std::filesystem::path thumb = sibling_path(path, "jpg");
  struct stat st;
  if (::stat(thumb.c_str(), &st) == 0) e.thumbnail = text::utf8_lossy(thumb.native());
  // A folder named like a clip is no clip (its size is not its content).
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
  e.size_bytes = static_cast<std::uint64_t>(st.st_size);

  // A zero or negative duration in the sidecar counts as absent, and the MP4 is scanned instead.
  e.duration_secs = meta && meta->duration_secs > 0.0 ? meta->duration_secs : scan_mp4_duration(path);
  e.created_at_ms = meta && meta->created_at_ms != 0 ? meta->created_at_ms : modified_ms(path);
  if (meta) {
    e.target = meta->target;
    e.codec = meta->codec;
    e.width = meta->width;
    e.height = meta->height;
    e.fps = meta->fps;
  }
  return e;
}

}  // namespace

bool has_mp4_extension(const std::filesystem::path& name) {
  // A name whose only '.' leads it has no extension; path::extension() agrees.
  std::string ext = name.extension().native();
  // The extension includes its dot, so ".MP4" has four characters. Only ASCII letters are folded,
  // whatever the locale.
  if (ext.size() != 4) return false;
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  return lower(ext[1]) == 'm' && lower(ext[2]) == 'p' && ext[3] == '4';
}

std::vector<ClipEntry> read_clip_entries(const std::filesystem::path& folder) {
  std::vector<ClipEntry> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return entries;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A failure part-way ends the walk and keeps the entries gathered so far.
    if (ec) break;
    if (auto e = read_entry(folder, it->path().filename())) entries.push_back(std::move(*e));
  }
  return entries;
}

void sort_clip_entries(std::vector<ClipEntry>& entries) {
  // Clips with equal times keep their listing order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ClipEntry& a, const ClipEntry& b) { return a.created_at_ms > b.created_at_ms; });
}

}  // namespace pelko::clips
