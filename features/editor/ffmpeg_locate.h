#pragma once
// Finding the FFmpeg program the export runs.
#include <filesystem>
#include <optional>
#include <string>

namespace pelko::editor {

inline constexpr const char* kBundledFfmpegName = "ffmpeg-x86_64-unknown-linux-gnu";

struct FfmpegSearch {
  std::optional<std::filesystem::path> exe_dir;  // the running program's folder
  std::filesystem::path dev_binaries_dir;        // the source tree's binaries/ folder; empty: none
  std::string path_env;                          // $PATH
};

// The search for this process: /proc/self/exe's folder, the source tree's binaries/
// folder in a development build only (CMake option PELKO_DEV_FFMPEG_DIR), and the PATH.
FfmpegSearch current_ffmpeg_search();

// Beside the program (bundled name, then "ffmpeg"), the development binaries/
// folder, then the PATH. Beside the program any entry counts; on the PATH only an
// executable regular file, and only in absolute folders (an empty or relative
// entry would run whatever lies in the working folder).
std::optional<std::filesystem::path> locate_ffmpeg(const FfmpegSearch& search);
std::optional<std::filesystem::path> locate_ffmpeg();

}  // namespace pelko::editor
