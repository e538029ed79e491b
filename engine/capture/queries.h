#pragma once
// Stateless display and window queries of the session's backend: the X server named by
// $DISPLAY, or in a Wayland session the compositor's outputs and the screen-cast portal.
//
// Each call asks the server afresh (X11: on a short-lived xcb connection of its own, never
// the GTK one); nothing is cached. Safe from any thread; the sessions call them on the
// main thread while resolving a target id.
//
// The display number is the monitor's 1-based position in the server's list; the handle
// stays the same while the monitor exists (X11: the RandR monitor's name atom; Wayland:
// the output's registry name). X11 windows are top-level client windows; the handle is the XID.
#include "engine/capture/errors.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pelko::capture {

using MonitorHandle = std::uint32_t;
using WindowHandle = std::int64_t;

struct CaptureTarget;  // targets.h

#include "engine/capture/backend_queries.h"  // IWYU pragma: export

// Neither backend has a device number: the display number is the 1-based position.
std::uint64_t display_number(MonitorHandle monitor, std::uint64_t position);
std::optional<std::uint32_t> item_refresh_rate(std::optional<MonitorHandle> monitor);

}  // namespace pelko::capture
