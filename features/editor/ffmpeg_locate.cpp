/*
 * Finds FFmpeg in two steps: current_ffmpeg_search() gathers this process's folders and PATH into
 * a plain struct, then locate_ffmpeg() tries them in a fixed order and returns the first hit. The
 * second step takes its places only from the struct, so a caller can pass other folders. Nothing
 * is cached; each call looks again.
 */
#include "features/editor/ffmpeg_locate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace pelko::editor {

namespace {

// stat follows links, so a dangling link counts as absent, while a folder of that name counts as
// present.
bool entry_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool executable_file(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Only a development build names a folder of the build machine (PELKO_DEV_FFMPEG_DIR), and
// only while it runs from its build folder: an installed copy never looks there.
std::filesystem::path dev_binaries_dir([[maybe_unused]] const std::optional<std::filesystem::path>& exe_dir) {
#if defined(PELKO_DEV_FFMPEG_DIR) && defined(PELKO_DEV_BUILD_DIR)
  const std::string build = PELKO_DEV_BUILD_DIR;
  // The added "/" keeps siblings out: for "/src/build", "/src/build/bin" matches but "/src/build2"
  // does not.
  if (exe_dir && (exe_dir->native() == build || exe_dir->native().starts_with(build + "/")))
    return PELKO_DEV_FFMPEG_DIR;
#endif
  return {};
}

}  // namespace

FfmpegSearch current_ffmpeg_search() {
  FfmpegSearch s;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) s.exe_dir = exe.parent_path();
  s.dev_binaries_dir = dev_binaries_dir(s.exe_dir);
  if (const char* path = std::getenv("PATH")) s.path_env = path;
  return s;
}

std::optional<std::filesystem::path> locate_ffmpeg(const FfmpegSearch& search) {
  if (search.exe_dir) {
    for (const char* name : {kBundledFfmpegName, "ffmpeg"}) {
      auto p = *search.exe_dir / name;
      if (entry_exists(p)) return p;
    }
  }
  // With an empty folder the joined path would be relative and found in the working folder, hence
  // the emptiness check.
  if (auto p = search.dev_binaries_dir / kBundledFfmpegName; !search.dev_binaries_dir.empty() && entry_exists(p))
    return p;
  std::string_view rest = search.path_env;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::filesystem::path dir(rest.substr(0, colon));
    // The last entry has no colon; npos + 1 would wrap to 0 and repeat it forever.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (!dir.is_absolute()) continue;
    if (auto p = dir / "ffmpeg"; executable_file(p)) return p;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> locate_ffmpeg() { return locate_ffmpeg(current_ffmpeg_search()); }

}  // namespace pelko::editor
