#pragma once
#include "rpc/command_table.h"
#include "features/profiles/profiles.h"
#include "features/settings/settings.h"

#include <expected>
#include <optional>
#include <string>

namespace pelko::rpc {

// get_settings, set_settings, pick_clip_directory (task), profiles_list,
// profile_save, profile_apply, profile_delete, profile_duplicate, profile_export
// (task) and profile_import (task).
void register_settings_commands(CommandTable& table, settings::SettingsStore& store, profiles::ProfileStore& profiles);

// The record that argument `key` of the invocation holds, or the refusal
// "invalid args `{key}` for command `{command}`: {reason}".
std::expected<settings::Settings, std::string> settings_arg(const invocation::Invocation& inv, std::string_view key);
// A record as its compact text, an error as the command's error.
void respond_settings(invocation::Invocation& inv, std::expected<settings::Settings, std::string> result);
void respond_profile_listing(invocation::Invocation& inv, std::expected<profiles::ProfileListing, std::string> result);
// The profile commands' reply: {"active","names"}, compact.
std::string serialize_profile_listing(const profiles::ProfileListing& listing);

// The bodies, for tests and the dispatcher.
std::expected<settings::Settings, std::string> set_settings(settings::SettingsStore& store,
                                                            profiles::ProfileStore& profiles,
                                                            const settings::Settings& record,
                                                            const host_api::AppHandle& app);
// The saved record; none when the dialog was cancelled.
std::expected<std::optional<settings::Settings>, std::string> pick_clip_directory(settings::SettingsStore& store,
                                                                                  const host_api::AppHandle& app);

}  // namespace pelko::rpc
