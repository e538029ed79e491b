#pragma once
// Start at log-on through an XDG autostart entry that starts the executable without arguments.
#include <expected>
#include <filesystem>
#include <string>

namespace pelko::autostart {

// $XDG_CONFIG_HOME/autostart/pelko-clips.desktop, else ~/.config/autostart/…
std::expected<std::filesystem::path, std::string> autostart_entry_path();

// The entry's text for an executable.
std::string autostart_entry_text(const std::filesystem::path& executable);

std::expected<void, std::string> enable_autostart(const std::filesystem::path& executable);
std::expected<void, std::string> disable_autostart();
// The entry exists and neither `Hidden=true` nor `X-GNOME-Autostart-enabled=false` switches it off.
std::expected<bool, std::string> is_autostart_enabled();

}  // namespace pelko::autostart
