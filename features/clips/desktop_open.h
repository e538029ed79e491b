#pragma once
// Handing files to the desktop: the user's default program and the file manager.
// Nothing here waits for the program it starts; the opener's reaper reaps every child.
#include "base/child_process.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace pelko::clips {

// What the file manager's ShowItems came to; callers word the failures.
enum class ShowItems {
  Shown,
  NoFileManager,  // no session bus, or no file manager on it answered
  BusSilent,      // the session bus did not answer within the bound
};

class DesktopOpener {
 public:
  // Starts argv[0] (looked up on PATH when it holds no '/') without waiting for it.
  // The error is an errno value.
  std::expected<void, int> start(const std::vector<std::string>& argv);

  // Opens the file or folder with the user's default program (xdg-open, the path as
  // its one argument). The error is the system's text for a failed start.
  std::expected<void, std::string> open_with_default_program(const std::filesystem::path& path);

  // Shows the file selected in the file manager; without one (or when the bus is
  // silent), opens its folder. Waits up to 5 s for the bus and the file manager
  // together: call it off the main thread.
  std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& path);

  // Asks the session bus's org.freedesktop.FileManager1.ShowItems to show the file,
  // without blocking: `done` runs once, on the main context that is the calling
  // thread's default, within 5 s for the bus and the file manager together.
  static void show_items(const std::filesystem::path& path, std::function<void(ShowItems)> done);

 private:
  child_process::ChildReaper children_;
};

}  // namespace pelko::clips
