#pragma once
// Named profiles: complete copies of the settings record kept in profiles.json
// beside settings.json, and the profile commands' bodies.
//
// Threading: the profile commands run on the main thread; profile_import and
// profile_export run on task threads. Every read-modify-write of the store holds
// ProfileStore::lock() from its load to its save, so an import never loses a
// change of the main thread's commands or the reverse. Lock order: the profile
// store's lock, then the settings store's.
#include "base/host_api.h"
#include "features/settings/settings.h"

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::profiles {

using settings::Settings;

// Profile name to record. std::string orders by unsigned bytes, the store's order.
using Store = std::map<std::string, Settings, std::less<>>;

inline constexpr std::string_view kDefaultProfileName = "Default";
inline constexpr std::size_t kMaxProfileNameBytes = 48;

std::optional<std::filesystem::path> profiles_path();

// Never fails: a missing, unreadable or invalid file is an empty store.
Store load_profile_store();
// A profiles.json that cannot be read is kept aside first, told in `notices`
// (settings/kept_aside.h). Errors: "HOME is not set", "could not create {}: {}",
// "could not write {}: {}".
std::expected<void, std::string> save_profile_store(const Store& store, settings::KeptAsideNotices& notices);
std::string serialize_profile_store(const Store& store);
std::expected<Store, std::string> parse_profile_store(std::string_view text);

// profiles.json's lock and the settings it goes with; app/ builds one and every
// profile action receives it.
class ProfileStore {
 public:
  explicit ProfileStore(settings::SettingsStore& settings) : settings_(settings) {}
  ProfileStore(const ProfileStore&) = delete;
  ProfileStore& operator=(const ProfileStore&) = delete;

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  settings::SettingsStore& settings() const { return settings_; }
  // save_profile_store, with a file kept aside told through the settings store.
  std::expected<void, std::string> save(const Store& store) {
    return save_profile_store(store, settings_.kept_aside());
  }

 private:
  std::mutex mutex_;
  settings::SettingsStore& settings_;
};

// The name without white space at its ends; "a profile needs a name" when nothing
// is left, "that profile name is too long" beyond 48 bytes.
std::expected<std::string, std::string> check_profile_name(std::string_view text);
// Exact byte comparison, no trimming.
const Settings* find_profile(const Store& store, std::string_view name);
// Replaces an entry of that name (giving back its record) or adds one.
std::optional<Settings> insert_profile(Store& store, const std::string& name, Settings settings);

// Setup step, also run by profiles_list: an empty store gets the current settings
// as its one profile (named "Default" when `activeProfile` is blank), and both
// files are written. Reports nothing; a failed write is logged.
void seed_default_profile(ProfileStore& profiles);

struct ProfileListing {
  std::string active;  // the current settings' activeProfile, untrimmed
  std::vector<std::string> names;
};
ProfileListing collect_profile_listing(std::string active, const Store& store);

// What the profile commands do.
ProfileListing profiles_list(ProfileStore& profiles);
std::expected<ProfileListing, std::string> profile_save(ProfileStore& profiles, std::string_view name);
std::expected<Settings, std::string> profile_apply(ProfileStore& profiles, std::string_view name,
                                                   const host_api::AppHandle& app);
std::expected<ProfileListing, std::string> profile_delete(ProfileStore& profiles, std::string_view name);
std::expected<ProfileListing, std::string> profile_duplicate(ProfileStore& profiles, std::string_view from,
                                                             std::string_view to);

}  // namespace pelko::profiles
