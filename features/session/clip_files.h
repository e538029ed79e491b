#pragma once
// Clip naming, the ClipMeta sidecar and the clock readings that name clip files.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelko::session {

struct ClipMeta {
  std::string target;
  std::string kind;  // "window" or "display"
  std::string process;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::string codec;  // "H.264" or "HEVC"
  double duration_secs = 0;
  std::uint64_t created_at_ms = 0;
};

// Two-space indented JSON in the record's key order, no final line break.
std::string write_clip_meta(const ClipMeta& meta);

// Characters a file name cannot hold become '-', control characters a space.
std::string sanitize_clip_name(std::string_view text);

// The sanitised, trimmed name cut to 60 characters, or `fallback` when nothing is left.
std::string clip_name(std::string_view target_name, std::string_view fallback);

// "%Y-%m-%d %H-%M-%S" of a local time.
std::string clip_date_text(const std::tm& local);

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t unix_time_ms(std::chrono::system_clock::time_point now);

// A base name in `folder` for which none of B.mp4, B.json and B.jpg exists yet:
// "<name> <date>", else "<name> <date> (2)", "(3)", …; the name is cut at a UTF-8
// boundary so every file name, temporary ones included, fits 255 bytes.
std::string unique_base_name(const std::filesystem::path& folder, std::string_view name, std::string_view date);

// Files this program leaves in a clip folder when it is killed while saving: a clip's
// "<name>.mp4.part-<digits>", the temporary thumbnail "replay-thumb-<digits>.jpg", and a
// sidecar's or thumbnail's "<name>.json.tmp-<digits>-<digits>" (".jpg" too).
bool is_leftover_name(std::string_view file_name);
// Removes the leftovers in `folder` not modified for `quiet_for` (a second instance on
// the same folder may be writing the younger ones); gives how many went.
int remove_leftovers(const std::filesystem::path& folder, std::chrono::seconds quiet_for);

// `path` with its extension replaced.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view ext);

}  // namespace pelko::session
