#pragma once
// What the application's code may ask of the desktop shell, without knowing GTK.
//
// Threading: every method may be called from any thread. Implementations marshal to
// the main loop where the toolkit needs it. Dialog calls block the calling thread
// until the dialog closes, so they must never be called on the main thread (the
// dialog commands run them on task threads).
#include "base/json.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::host_api {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Broadcasts an event to the page. A name with characters other than letters,
  // digits, '-', '/', ':' and '_' is refused and nothing is sent.
  virtual std::expected<void, std::string> emit(std::string_view name, const json::Json& payload) = 0;
};

// Event names: letters, digits, '-', '/', ':' and '_' only, not empty.
bool is_valid_event_name(std::string_view name);

class AssetScope {
 public:
  virtual ~AssetScope() = default;
  // recursive: the folder and everything below it; else the folder's direct entries only.
  virtual std::expected<void, std::string> allow_directory(const std::filesystem::path& dir, bool recursive) = 0;
  virtual bool is_allowed(const std::filesystem::path& file) const = 0;
  // Drops one grant of `dir` made with the same recursion; other grants stay.
  virtual void revoke_directory(const std::filesystem::path& dir, bool recursive) = 0;
};

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // nullopt: cancelled. An error text when the dialog could not be shown.
  virtual std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(std::string_view title) = 0;
  virtual std::expected<std::optional<std::filesystem::path>, std::string> open_file(
      std::string_view title, const std::vector<DialogFilter>& filters) = 0;
  virtual std::expected<std::optional<std::filesystem::path>, std::string> save_file(
      std::string_view title, std::string_view suggested_name, const std::vector<DialogFilter>& filters) = 0;
};

// The application handle: shared by setup, every command and every hotkey callback.
// What it points to lives as long as the host application; tests fill it with fakes.
struct AppHandle {
  EventEmitter* events = nullptr;
  AssetScope* scope = nullptr;
  Dialogs* dialogs = nullptr;
  // Shows, un-minimises and focuses the main window (the show hotkey); any thread.
  // May be empty.
  std::function<void()> show_main_window;
  // As show_main_window, handing the desktop the activation token that came with a key
  // press, so that a Wayland desktop lets the window take the focus. May be empty.
  std::function<void(std::string_view activation_token)> activate_main_window;
};

// Convenience for bodies that ignore the outcome.
void emit_null_event(const AppHandle& app, std::string_view name);

}  // namespace pelko::host_api
