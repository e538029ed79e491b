// profiles.json: reading, writing and the name rule.
#include <fmt/format.h>

#include "base/fs.h"
#include "features/profiles/profiles.h"
#include "features/settings/record_reader.h"
#include "features/settings/settings_json.h"
#include "base/text.h"

namespace pelko::profiles {

namespace fsys = std::filesystem;
using json::Json;
using json::JsonNode;

// None when there is no settings folder. Loading then yields an empty store, while saving reports
// an error.
std::optional<fsys::path> profiles_path() {
  auto folder = settings::settings_folder();
  if (!folder) return std::nullopt;
  return *folder / "profiles.json";
}

// The layout is one outer object whose "profiles" key maps each name to its settings.
// parse_profile_store expects the same shape.
std::string serialize_profile_store(const Store& store) {
  Json map = Json::object();
  for (const auto& [name, record] : store) map[name] = settings::settings_to_json(record);
  Json doc = Json::object();
  doc["profiles"] = std::move(map);
  return json::to_pretty(doc);
}

namespace {

// Stands for the outer object of the file, so that read_record can fill it like any other record.
struct StoreDocument {
  Store profiles;
};

// A repeated name keeps the later record.
settings::Status read_profile_map(const JsonNode& v, Store& out) {
  if (!settings::is_object(v)) return settings::type_error(v, "a map");
  // Keys and values are parallel arrays: values[i] belongs to keys[i]. The map sorts the names, so
  // their order in the file is lost.
  for (std::size_t i = 0; i < v.keys.size(); ++i) {
    auto record = settings::read_settings(v.values[i]);
    // One bad record fails the whole map; no partial store is handed out.
    if (!record) return std::unexpected(std::move(record.error()));
    out.insert_or_assign(v.keys[i], std::move(*record));
  }
  return {};
}

}  // namespace

std::expected<Store, std::string> parse_profile_store(std::string_view text) {
  auto node = json::parse_json_text(text);
  if (!node) return std::unexpected(std::move(node.error()));
  static constexpr std::array<settings::Field<StoreDocument, JsonNode>, 1> fields{{
      {"profiles", [](const JsonNode& v, StoreDocument& d) { return read_profile_map(v, d.profiles); }},
  }};
  auto doc = settings::read_record<StoreDocument>(*node, "Store", fields, nullptr);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // The explicit move matters: a member reached through doc is not moved implicitly on return, and
  // all the settings would be copied.
  return std::move(doc->profiles);
}

// Callers cannot tell a missing file from a damaged one. Saving makes up for that by keeping a
// damaged file aside before it is replaced.
Store load_profile_store() {
  auto path = profiles_path();
  if (!path) return {};
  auto text = settings::read_text_file(*path);
  if (!text) return {};
  auto store = parse_profile_store(*text);
  if (!store) return {};
  return std::move(*store);
}

std::expected<void, std::string> save_profile_store(const Store& store, settings::KeptAsideNotices& notices) {
  auto folder = settings::settings_folder();
  if (!folder) return std::unexpected(std::string("HOME is not set"));
  std::error_code ec;
  // A folder that already exists is not an error here.
  fsys::create_directories(*folder, ec);
  if (ec)
    return std::unexpected(fmt::format("could not create {}: {}", fs::display_path(*folder), fs::os_error_text(ec)));
  const auto path = *folder / "profiles.json";
  // Uses the same parser as loading, so a text that loading would discard is also recognised as
  // unreadable here.
  auto is_store = [](std::string_view text) { return parse_profile_store(text).has_value(); };
  // Has to come before the write, which replaces the file. If the old file cannot be kept aside,
  // nothing is written and the save fails.
  if (auto kept = settings::keep_aside_if_unreadable(path, is_store, "the profiles started afresh", notices); !kept)
    return std::unexpected(fmt::format("could not write {}: {}", fs::display_path(path), kept.error()));
  if (auto written = fs::write_file_atomic(path, serialize_profile_store(store)); !written)
    return std::unexpected(fmt::format("could not write {}: {}", fs::display_path(path), written.error()));
  return {};
}

std::expected<std::string, std::string> check_profile_name(std::string_view text) {
  const std::string_view name = text::trim_unicode_whitespace(text);
  if (name.empty()) return std::unexpected(std::string("a profile needs a name"));
  // Measured after trimming and in bytes, not characters: 48 ASCII letters fit, but only 24
  // letters of two bytes each.
  if (name.size() > kMaxProfileNameBytes) return std::unexpected(std::string("that profile name is too long"));
  return std::string(name);
}

// The pointer leads into the store and is valid until that entry is erased or the store destroyed.
// The map's std::less<> allows the lookup without building a std::string.
const Settings* find_profile(const Store& store, std::string_view name) {
  auto it = store.find(name);
  return it == store.end() ? nullptr : &it->second;
}

// Looks the name up first, so the record is moved exactly once, either into a new entry or in
// exchange for the old one.
std::optional<Settings> insert_profile(Store& store, const std::string& name, Settings record) {
  auto it = store.find(name);
  if (it == store.end()) {
    store.emplace(name, std::move(record));
    return std::nullopt;
  }
  return std::exchange(it->second, std::move(record));
}

}  // namespace pelko::profiles
