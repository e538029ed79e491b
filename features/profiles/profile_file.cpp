/*
 * Converts one profile to JSON text and back, and moves such files in and out through the file
 * dialogs. Export copies the record under the profile lock, lets go of it, and only then asks for
 * a path and writes. Import goes the other way: it asks, reads and checks the file first, and
 * takes the lock just for the load, insert and save of the store. Neither holds the lock while a
 * dialog is open, so the other profile commands are not held up by a waiting user.
 */
#include "features/profiles/profile_file.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "features/settings/record_reader.h"
#include "features/settings/settings_json.h"
#include "base/text.h"

namespace pelko::profiles {

namespace fsys = std::filesystem;
using json::Json;
using json::JsonNode;

// The keys written here must match the field table in parse_profile_file, or exported files no
// longer import.
std::string serialize_profile_file(const ProfileFile& file) {
  Json j = Json::object();
  j["marker"] = file.marker;
  j["version"] = file.version;
  j["name"] = file.name;
  j["settings"] = settings::settings_to_json(file.settings);
  return json::to_pretty(j);
}

std::expected<ProfileFile, std::string> parse_profile_file(std::string_view text) {
  auto node = json::parse_json_text(text);
  if (!node) return std::unexpected(std::move(node.error()));
  // Each entry pairs a JSON key with a captureless function that reads its value into the record,
  // which lets the table be constexpr. A new key needs an entry here and a line in the serializer.
  static constexpr std::array<settings::Field<ProfileFile, JsonNode>, 4> fields{{
      {"marker", [](const JsonNode& v, ProfileFile& f) { return settings::read_value(v, f.marker); }},
      {"version", [](const JsonNode& v, ProfileFile& f) { return settings::read_value(v, f.version); }},
      {"name", [](const JsonNode& v, ProfileFile& f) { return settings::read_value(v, f.name); }},
      {"settings",
       [](const JsonNode& v, ProfileFile& f) -> settings::Status {
         auto s = settings::read_settings(v);
         if (!s) return std::unexpected(std::move(s.error()));
         f.settings = std::move(*s);
         return {};
       }},
  }};
  return settings::read_record<ProfileFile>(*node, "ProfileFile", fields, nullptr);
}

// Separators and punctuation are replaced too, so the suggestion stays a single file name:
// "Night/Solo: 1" becomes "Night_Solo_ 1.pcprofile".
std::string default_profile_file_name(std::string_view profile_name) {
  return text::keep_alphanumeric_and_spaces(profile_name, '_') + ".pcprofile";
}

std::vector<host_api::DialogFilter> profile_file_filters() { return {{"Pelko Clips profile", {"pcprofile", "json"}}}; }

namespace {

constexpr std::string_view kNoDialogs = "no dialog facility is available";
// 1 << 20 is 1,048,576 bytes, the limit handed to the file read on import.
constexpr std::size_t kMaxProfileFileBytes = 1 << 20;

}  // namespace

std::expected<bool, std::string> profile_export(ProfileStore& profiles, const host_api::AppHandle& app,
                                                const std::string& name) {
  ProfileFile file;
  file.name = name;
  {
    // The block ends the lock before the dialog opens; the record is copied because the pointer
    // refers to the local store.
    auto lock = profiles.lock();
    Store store = load_profile_store();
    const Settings* stored = find_profile(store, name);
    if (!stored) return std::unexpected(fmt::format("there is no profile called {}", name));
    file.settings = *stored;
  }
  // Built before the dialog, so the file holds the profile as it was when the export began,
  // whatever changes while the user chooses.
  const std::string text = serialize_profile_file(file);
  if (!app.dialogs) return std::unexpected(fmt::format("dialog failed: {}", kNoDialogs));
  auto answer = app.dialogs->save_file("Export profile", default_profile_file_name(name), profile_file_filters());
  if (!answer) return std::unexpected(fmt::format("dialog failed: {}", answer.error()));
  // Two layers: the outer one carries a dialog failure, the inner one is empty when the user
  // cancels. The path below is a reference into the answer, which has to outlive it.
  if (!*answer) return false;
  const fsys::path& path = **answer;
  // A relative path would be resolved against the process's working directory, not a place the
  // user picked.
  if (!path.is_absolute())
    return std::unexpected(fmt::format("unusable path: {} is not a local file path", path.string()));
  if (auto written = fs::write_file_atomic(path, text); !written)
    return std::unexpected(fmt::format("could not write the profile: {}", written.error()));
  return true;
}

std::expected<std::optional<std::string>, std::string> profile_import(ProfileStore& profiles,
                                                                      const host_api::AppHandle& app) {
  if (!app.dialogs) return std::unexpected(fmt::format("dialog failed: {}", kNoDialogs));
  auto answer = app.dialogs->open_file("Import a profile", profile_file_filters());
  if (!answer) return std::unexpected(fmt::format("dialog failed: {}", answer.error()));
  if (!*answer) return std::optional<std::string>();
  const fsys::path& path = **answer;
  if (!path.is_absolute())
    return std::unexpected(fmt::format("unusable file: {} is not a local file path", path.string()));
  // A profile file is a few kilobytes; a FIFO, a device or a huge file is refused.
  auto text = fs::read_regular_file(path, kMaxProfileFileBytes);
  if (!text) return std::unexpected(fmt::format("could not read the file: {}", text.error()));
  // Checked ahead of parsing, so badly encoded text gets its own message instead of the general
  // one below.
  if (!text::is_valid_utf8(*text))
    return std::unexpected(std::string("could not read the file: stream did not contain valid UTF-8"));
  // Broken JSON, a field of the wrong type and a foreign marker all end in the same message; the
  // parser's own error text is dropped.
  auto file = parse_profile_file(*text);
  if (!file || file->marker != kProfileFileMarker)
    return std::unexpected(std::string("that is not a Pelko Clips profile file"));

  // Held from here to the end, so the free name found below is still free when the store is saved.
  auto lock = profiles.lock();
  Store store = load_profile_store();
  // The name inside the file counts, not the file's own name, and it follows the same rule as a
  // typed one.
  auto checked = check_profile_name(file->name);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // Suffixed names are built from the trimmed name and may pass the length limit.
  std::string chosen = *checked;
  // An import never replaces a profile. With "Base" and "Base (2)" taken, n runs to 3 and the
  // result is "Base (3)".
  for (unsigned n = 2; find_profile(store, chosen); ++n) chosen = fmt::format("{} ({})", *checked, n);
  // Keeps the record's own name equal to its key after a suffix was added. The current settings
  // are not touched, so the imported profile is stored but not applied.
  file->settings.active_profile = chosen;
  insert_profile(store, chosen, std::move(file->settings));
  if (auto written = profiles.save(store); !written) return std::unexpected(std::move(written.error()));
  return chosen;
}

}  // namespace pelko::profiles
