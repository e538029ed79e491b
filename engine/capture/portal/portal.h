#pragma once
// The Wayland capture backend's private parts: outputs from the compositor, the
// screen-cast portal conversation, the restore tokens, the display queries.
// Not part of the engine's interface: nothing outside engine/capture includes this.
#include "engine/capture/capture_api.h"
#include "engine/capture/queries.h"
#include "engine/capture/targets.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelko::capture::portal {

// One wl_output as the compositor describes it now.
struct Output {
  std::uint32_t global = 0;            // the registry name: the monitor handle while the output exists
  std::string name;                    // connector name ("HEADLESS-1", "DP-1")
  std::string description;             // "Make Model (DP-1)", may be empty
  std::int32_t x = 0, y = 0;           // logical position
  std::int32_t width = 0, height = 0;  // current mode in pixels; 0 when none was given
  std::uint32_t refresh_mhz = 0;       // of the current mode; 0 when unknown
};

// The outputs in the registry's order, from a short-lived connection of our own to
// $WAYLAND_DISPLAY. Failure kind Desktop with the reason.
std::expected<std::vector<Output>, XFailure> outputs();

XFailure desktop_failure(std::string what, int code = 0);

// Restore tokens of the screen-cast portal, one per target id, in a small JSON file of
// our own in the configuration folder. Reads and writes are whole-file and atomic.
class RestoreTokens {
 public:
  // $XDG_CONFIG_HOME/Pelko Clips/screencast-tokens.json (none without a home).
  static std::optional<std::filesystem::path> default_path();
  explicit RestoreTokens(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}
  std::optional<std::string> get(const std::string& target_id) const;
  // An empty token removes the entry.
  void put(const std::string& target_id, const std::string& token) const;

 private:
  std::optional<std::filesystem::path> path_;
};

// What the portal offers: bit 1 monitors, bit 2 windows (AvailableSourceTypes); none when
// the portal cannot be asked.
std::optional<std::uint32_t> available_source_types();

std::unique_ptr<CaptureBackend> make_backend();

// The display and window queries of queries.h, for a Wayland session.
#include "engine/capture/backend_queries.h"  // IWYU pragma: keep

}  // namespace pelko::capture::portal
