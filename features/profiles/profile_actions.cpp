// The profile actions behind the commands: list, save, apply, delete, duplicate, and the seeding.
#include <fmt/format.h>

#include "base/log.h"
#include "features/profiles/profiles.h"
#include "features/settings/settings_json.h"
#include "base/text.h"

namespace pelko::profiles {

// Names come out in the store's key order, which compares bytes, so "Zoo" is listed before
// "apple". The active name is passed through unchecked and need not be among them.
ProfileListing collect_profile_listing(std::string active, const Store& store) {
  ProfileListing listing;
  listing.active = std::move(active);
  for (const auto& [name, _] : store) listing.names.push_back(name);
  return listing;
}

namespace {

// Returns the bare std::unexpected, which converts to an expected of whatever value type the
// calling action has.
std::unexpected<std::string> no_such_profile(std::string_view name) {
  return std::unexpected(fmt::format("there is no profile called {}", name));
}

// Reads the settings while the caller still holds the profile lock, which keeps to the lock order
// of profiles first, settings second. The store passed in is the one just loaded or saved, so the
// file is not read again.
ProfileListing listing_of(const ProfileStore& profiles, const Store& store) {
  return collect_profile_listing(profiles.settings().load().active_profile, store);
}

// Used twice by the seeding, on the copy that becomes the profile and on the live settings, so
// that both end up with the same name.
void name_blank_profile_default(Settings& s) {
  if (text::is_blank(s.active_profile)) s.active_profile = std::string(kDefaultProfileName);
}

}  // namespace

void seed_default_profile(ProfileStore& profiles) {
  auto lock = profiles.lock();
  Store store = load_profile_store();
  // A file that failed to load also arrives here as an empty store; the save below then sets that
  // file aside before writing.
  if (!store.empty()) return;
  Settings current = profiles.settings().load();
  name_blank_profile_default(current);
  // Stored under the text as it stands: neither trimmed nor checked.
  insert_profile(store, current.active_profile, current);
  // Nobody asked for the seeding, so nobody hears of a failure but the log; the next
  // listing tries again.
  if (auto written = profiles.save(store); !written)
    log::warn(log::kTarget, "could not seed the default profile: {}", written.error());
  // Runs even when the store could not be written. It changes only a blank name, so a name set
  // already is kept.
  if (auto named = profiles.settings().update(name_blank_profile_default); !named)
    log::warn(log::kTarget, "could not name the active profile: {}", named.error());
}

ProfileListing profiles_list(ProfileStore& profiles) {
  seed_default_profile(profiles);
  // Taken only after the seeding has returned: the seeding locks the same non-recursive mutex, and
  // calling it with the lock held would deadlock.
  auto lock = profiles.lock();
  return listing_of(profiles, load_profile_store());
}

// Saves the current settings under the given name, replacing a profile that already has it, and
// makes that profile the active one.
std::expected<ProfileListing, std::string> profile_save(ProfileStore& profiles, std::string_view name) {
  auto checked = check_profile_name(name);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto lock = profiles.lock();
  Store store = load_profile_store();
  // The update returns the settings with the new name in them, and that record is what gets
  // stored. This way the profile's own activeProfile matches its key.
  auto saved = profiles.settings().update([&](Settings& s) { s.active_profile = *checked; });
  if (!saved) return std::unexpected(std::move(saved.error()));
  insert_profile(store, *checked, std::move(*saved));
  if (auto written = profiles.save(store); !written) return std::unexpected(std::move(written.error()));
  return listing_of(profiles, store);
}

std::expected<Settings, std::string> profile_apply(ProfileStore& profiles, std::string_view name,
                                                   const host_api::AppHandle& app) {
  // A copy, because find_profile points into a store that is gone once the block ends. The lock is
  // released there too, before the settings are saved and the hotkeys bound.
  std::optional<Settings> chosen;
  {
    auto lock = profiles.lock();
    Store store = load_profile_store();
    if (const Settings* found = find_profile(store, name)) chosen = *found;
  }
  if (!chosen) return no_such_profile(name);
  // The record may carry another name if the file was edited by hand; the key it was found under
  // wins.
  chosen->active_profile = std::string(name);
  if (auto saved = profiles.settings().save(*chosen); !saved) return std::unexpected(std::move(saved.error()));
  // A shortcut that cannot be registered stays unbound and the profile stays applied;
  // the page learns of it through apply_hotkeys or validate_hotkey, the log here.
  if (auto bound = profiles.settings().rebind_hotkeys(app); !bound)
    log::warn(log::kTarget, "hotkeys: {}", bound.error());
  return profiles.settings().load();
}

std::expected<ProfileListing, std::string> profile_delete(ProfileStore& profiles, std::string_view name) {
  auto lock = profiles.lock();
  Store store = load_profile_store();
  // Checked before the lookup, so with a single profile even an unknown name gets this message. It
  // also guarantees that an entry remains for begin() after the erase.
  if (store.size() < 2) return std::unexpected(std::string("keep at least one profile"));
  auto it = store.find(name);
  if (it == store.end()) return no_such_profile(name);
  store.erase(it);
  if (auto written = profiles.save(store); !written) return std::unexpected(std::move(written.error()));
  // The first name in byte order takes over: deleting "B" from "A", "B", "C" picks "A", deleting
  // "A" picks "B". The reference points into the store, which must stay unchanged while it is
  // used.
  const std::string& first = store.begin()->first;
  if (profiles.settings().load().active_profile == name) {
    // The profile is gone either way; a settings file that cannot be written keeps
    // naming it, which the listing then shows.
    auto moved = profiles.settings().update([&](Settings& s) {
      // Compared again inside the update, so a name that has changed since the load above is left
      // alone.
      if (s.active_profile == name) s.active_profile = first;
    });
    if (!moved) log::warn(log::kTarget, "could not make {} the active profile: {}", first, moved.error());
  }
  return listing_of(profiles, store);
}

// The new name is trimmed and checked, while the source must match its key exactly. The active
// profile stays as it is.
std::expected<ProfileListing, std::string> profile_duplicate(ProfileStore& profiles, std::string_view from,
                                                             std::string_view to) {
  auto checked = check_profile_name(to);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto lock = profiles.lock();
  Store store = load_profile_store();
  const Settings* source = find_profile(store, from);
  if (!source) return no_such_profile(from);
  // Unlike saving, duplicating refuses a taken name, which also covers copying a profile onto
  // itself.
  if (find_profile(store, *checked))
    return std::unexpected(fmt::format("a profile called {} already exists", *checked));
  Settings copy = *source;
  copy.active_profile = *checked;
  insert_profile(store, *checked, std::move(copy));
  if (auto written = profiles.save(store); !written) return std::unexpected(std::move(written.error()));
  return listing_of(profiles, store);
}

}  // namespace pelko::profiles
