// Placeholder until the settings store lands: defaults only, nothing persisted.
#include "src/common/fs.h"
#include "src/settings/settings.h"

namespace pelko::settings {

AudioSettings default_audio_settings() {
  AudioSettings a;
  a.sources.push_back({"desktop", "Desktop audio", 1.0f, false});
  return a;
}

Settings default_settings() {
  Settings s;
  // Without a videos folder clip_directory stays empty, which clip_directory() below turns into an
  // error.
  if (auto v = fs::videos_dir()) s.clip_directory = (*v / "Pelko Clips").string();
  s.audio = default_audio_settings();
  return s;
}

// Builds fresh defaults on each call, so a record passed to save_settings is never seen here.
Settings load_settings() { return default_settings(); }

std::expected<void, std::string> save_settings(const Settings&) { return {}; }

std::expected<std::filesystem::path, std::string> clip_directory() {
  auto s = load_settings();
  std::filesystem::path dir = s.clip_directory;
  if (dir.empty()) return std::unexpected(std::string("HOME is not set"));
  std::error_code ec;
  // An existing directory is not an error, so repeated calls succeed and give the same path.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("could not create the clip folder: " + fs::os_error_text(ec));
  return dir;
}

}  // namespace pelko::settings
