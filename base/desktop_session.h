#pragma once
// Which kind of desktop session the program runs in: the one place that decides which
// capture backend and which global-shortcut facility a session gets.
#include <string_view>

namespace pelko::desktop_session {

enum class Kind { X11, Wayland };

// Wayland when WAYLAND_DISPLAY is set or XDG_SESSION_TYPE is "wayland", also when an X
// display (XWayland) is there too: XWayland shows none of the Wayland desktop.
// Read from the environment once; thread-safe.
Kind current();

// For tests: the same rule on given values.
Kind decide(const char* wayland_display, const char* session_type);

std::string_view name(Kind kind);

}  // namespace pelko::desktop_session
