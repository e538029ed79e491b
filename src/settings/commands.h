#pragma once
#include "src/command/command_table.h"
#include "src/settings/settings.h"

#include <expected>
#include <optional>
#include <string>

namespace pelko::settings {

// get_settings, set_settings, pick_clip_directory (task), profiles_list,
// profile_save, profile_apply, profile_delete, profile_duplicate, profile_export
// (task) and profile_import (task).
void register_commands(command::CommandTable& table);

// The bodies, for tests and the dispatcher.
std::expected<Settings, std::string> set_settings(const Settings& record, const shell::AppHandle& app);
// The saved record; none when the dialog was cancelled.
std::expected<std::optional<Settings>, std::string> pick_clip_directory(const shell::AppHandle& app);

}  // namespace pelko::settings
