/*
 * Serves the page's settings, clip folder and profile commands. A body reads its arguments, calls
 * the settings or profile store, and replies through a respond helper. Commands that can change
 * the clip folder call grant_clip_directory_scope after the change and before the reply, even when
 * the change reports an error. Task bodies run on pool threads, so both stores are used from more
 * than one thread.
 */
#include "rpc/settings.h"

#include <fmt/format.h>

#include "base/log.h"
#include "rpc/args.h"
#include "rpc/respond.h"
#include "features/profiles/profile_file.h"
#include "features/profiles/profiles.h"
#include "features/settings/settings_json.h"
#include "base/text.h"

namespace pelko::rpc {

using invocation::Invocation;

// Saves first, then copies the result into the active profile, then rebinds the hotkeys. A failed
// save stops everything; a failed profile copy is logged and passed over; a failed rebinding is
// returned as an error although the settings stay saved.
std::expected<settings::Settings, std::string> set_settings(settings::SettingsStore& store,
                                                            profiles::ProfileStore& profiles,
                                                            const settings::Settings& record,
                                                            const host_api::AppHandle& app) {
  if (auto saved = store.save(record); !saved) return std::unexpected(std::move(saved.error()));
  settings::Settings current = store.load();
  // A view into current, which must stay unchanged while profile is used. A name of spaces alone
  // trims to empty and no profile is written; a name with spaces around Stream is filed under
  // Stream.
  const std::string_view profile = text::trim_unicode_whitespace(current.active_profile);
  if (!profile.empty()) {
    // Held over load, insert and save, so that a profile change made elsewhere under the lock is
    // not lost between them. It is released before the hotkeys are rebound.
    auto lock = profiles.lock();
    profiles::Store stored = profiles::load_profile_store();
    // The stored record keeps its untrimmed activeProfile.
    profiles::insert_profile(stored, std::string(profile), current);
    // The settings themselves are saved, which is what the reply tells; the profile's
    // copy that lags behind is only for the log.
    if (auto written = profiles.save(stored); !written)
      log::warn(log::kTarget, "could not update the profile {}: {}", profile, written.error());
  }
  auto bound = store.rebind_hotkeys(app);
  if (!bound) return std::unexpected(fmt::format("Settings saved, but the shortcut failed: {}", bound.error()));
  // Read back from the store, so the reply shows what is saved rather than what the page sent.
  return store.load();
}

// Three outcomes: an error, an empty optional when nothing was picked, or the settings after the
// change. Callers must check the outer expected before the inner optional.
std::expected<std::optional<settings::Settings>, std::string> pick_clip_directory(settings::SettingsStore& store,
                                                                                  const host_api::AppHandle& app) {
  // Makes sure the current folder exists. The dialog facility chooses its own start
  // folder, so the result is not passed on, and an error does not stop the picker.
  (void)store.clip_directory();
  if (!app.dialogs) return std::unexpected(std::string("folder picker failed: no dialog facility is available"));
  auto answer = app.dialogs->pick_folder("Choose where Pelko Clips saves recordings");
  if (!answer) return std::unexpected(fmt::format("folder picker failed: {}", answer.error()));
  if (!*answer) return std::optional<settings::Settings>();
  const std::filesystem::path& folder = **answer;
  if (!folder.is_absolute())
    return std::unexpected(fmt::format("unusable folder: {} is not a local folder", folder.string()));
  // Changes this one field through update instead of saving a copy taken before the dialog,
  // because other commands can save settings while it is open.
  auto saved = store.update([&](settings::Settings& s) { s.clip_directory = text::utf8_lossy(folder.native()); });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return std::optional<settings::Settings>(std::move(*saved));
}

// An argument that can't be found and one that doesn't read as settings are both refused, the
// second through invalid_args with the key and the command.
std::expected<settings::Settings, std::string> settings_arg(const invocation::Invocation& inv, std::string_view key) {
  auto found = find_invoke_arg(inv, key);
  if (!found) return std::unexpected(std::move(found.error()));
  auto record = settings::read_settings_value(**found);
  if (!record) return std::unexpected(invalid_args(key, inv.command, record.error()));
  return record;
}

void respond_settings(invocation::Invocation& inv, std::expected<settings::Settings, std::string> result) {
  if (result)
    respond_invoke(inv, settings::serialize_settings(*result));
  else
    respond_error(inv, std::move(result.error()));
}

std::string serialize_profile_listing(const profiles::ProfileListing& listing) {
  return json::to_compact(json::Json{{"active", listing.active}, {"names", listing.names}});
}

void respond_profile_listing(invocation::Invocation& inv, std::expected<profiles::ProfileListing, std::string> result) {
  if (result)
    respond_invoke(inv, serialize_profile_listing(*result));
  else
    respond_error(inv, std::move(result.error()));
}

namespace {

// Runs `body` with the string argument `key`, or replies its refusal.
template <typename Body>
void with_string_arg(Invocation& inv, std::string_view key, Body body) {
  // body runs before this returns, so it may capture by reference; it has to send the reply
  // itself.
  auto value = string_arg(inv, key);
  if (!value) return respond_error(inv, std::move(value.error()));
  body(*value);
}

}  // namespace

void register_settings_commands(CommandTable& table, settings::SettingsStore& store, profiles::ProfileStore& profiles) {
  table.add("get_settings", CommandKind::Sync, [&store](Invocation& inv) { respond_settings(inv, store.load()); });
  table.add("set_settings", CommandKind::Sync, [&store, &profiles](Invocation& inv) {
    auto record = settings_arg(inv, "settings");
    if (!record) return respond_error(inv, std::move(record.error()));
    // The result is held until the scope is granted: a hotkey failure makes it an error although
    // the new clip folder is already stored.
    auto saved = set_settings(store, profiles, *record, inv.app);
    store.grant_clip_directory_scope(inv.app);
    respond_settings(inv, std::move(saved));
  });
  table.add("pick_clip_directory", CommandKind::Task, [&store](Invocation& inv) {
    auto picked = pick_clip_directory(store, inv.app);
    store.grant_clip_directory_scope(inv.app);
    if (!picked) return respond_error(inv, std::move(picked.error()));
    // A cancelled pick is a success with null, which the page can tell from a settings object.
    if (!*picked) return respond_invoke(inv, std::string("null"));
    respond_settings(inv, std::move(**picked));
  });
  table.add("profiles_list", CommandKind::Sync,
            [&profiles](Invocation& inv) { respond_profile_listing(inv, profiles::profiles_list(profiles)); });
  table.add("profile_save", CommandKind::Sync, [&profiles](Invocation& inv) {
    with_string_arg(inv, "name", [&](const std::string& name) {
      respond_profile_listing(inv, profiles::profile_save(profiles, name));
    });
  });
  table.add("profile_apply", CommandKind::Sync, [&store, &profiles](Invocation& inv) {
    with_string_arg(inv, "name", [&](const std::string& name) {
      auto applied = profiles::profile_apply(profiles, name, inv.app);
      store.grant_clip_directory_scope(inv.app);
      respond_settings(inv, std::move(applied));
    });
  });
  table.add("profile_delete", CommandKind::Sync, [&profiles](Invocation& inv) {
    with_string_arg(inv, "name", [&](const std::string& name) {
      respond_profile_listing(inv, profiles::profile_delete(profiles, name));
    });
  });
  table.add("profile_duplicate", CommandKind::Sync, [&profiles](Invocation& inv) {
    // The arguments are checked in turn: with both missing, the reply speaks of from, and to is
    // not looked at.
    with_string_arg(inv, "from", [&](const std::string& from) {
      with_string_arg(inv, "to", [&](const std::string& to) {
        respond_profile_listing(inv, profiles::profile_duplicate(profiles, from, to));
      });
    });
  });
  table.add("profile_export", CommandKind::Task, [&profiles](Invocation& inv) {
    with_string_arg(inv, "name", [&](const std::string& name) {
      respond_bool(inv, profiles::profile_export(profiles, inv.app, name));
    });
  });
  table.add("profile_import", CommandKind::Task, [&store, &profiles](Invocation& inv) {
    // Ends in three ways like the folder picker: an error, null when nothing was imported, or a
    // text sent as a JSON string.
    auto imported = profiles::profile_import(profiles, inv.app);
    store.grant_clip_directory_scope(inv.app);
    if (!imported) return respond_error(inv, std::move(imported.error()));
    if (!*imported) return respond_invoke(inv, std::string("null"));
    respond_string(inv, std::move(**imported));
  });
}

}  // namespace pelko::rpc
