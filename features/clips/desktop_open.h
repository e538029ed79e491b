#pragma once
// Handing files to the desktop: the user's default program and the file manager.
// Nothing here waits for the program it starts; every child is reaped.
#include <expected>
#include <filesystem>
#include <string>

namespace pelko::clips {

// Opens the file or folder with the user's default program (xdg-open, the path as
// its one argument). The error is the system's text for a failed start.
std::expected<void, std::string> open_with_default_program(const std::filesystem::path& path);

// Shows the file selected in the file manager (the session bus's
// org.freedesktop.FileManager1.ShowItems); without one, opens its folder. Waits up
// to 5 s for the bus and the file manager together: call it off the main thread.
std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& path);

}  // namespace pelko::clips
