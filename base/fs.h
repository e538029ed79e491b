#pragma once
// File-system helpers shared by every subsystem.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace pelko::fs {

// "No such file or directory (os error 2)": the system's message and the code.
std::string os_error_text(const std::error_code& ec);
std::string os_error_text(int errno_value);

// The path as UTF-8 display text.
std::string display_path(const std::filesystem::path& path);

// Writes `bytes` to a temporary file in the same folder and renames it into place,
// so a crash never leaves a half-written file. Errors carry os_error_text.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Flushes a folder's entries to the disk, so that a rename into it survives a power cut.
// An empty path is the working folder (the parent of a bare file name).
std::expected<void, std::string> sync_directory(const std::filesystem::path& folder);

std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Reads a regular file of at most `max_bytes` for a page-chosen or crafted name: the
// open never blocks (a FIFO) and the descriptor that was checked is the one read, so
// neither a FIFO nor a device nor a huge file can hold or flood the caller.
// Errors: os_error_text, "not a regular file", "larger than {max_bytes} bytes".
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// $XDG_CONFIG_HOME, else $HOME/.config; none when neither is set.
std::optional<std::filesystem::path> config_home();
// The XDG videos folder (user-dirs.dirs), else $HOME/Videos; none without HOME.
std::optional<std::filesystem::path> videos_dir();

}  // namespace pelko::fs
