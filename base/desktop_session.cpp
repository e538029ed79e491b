/*
 * Derives the session kind from two environment variables, falling back to X11, and keeps the
 * first answer for the life of the process.
 */
#include "base/desktop_session.h"

#include <cstdlib>

namespace pelko::desktop_session {

Kind decide(const char* wayland_display, const char* session_type) {
  // A variable that is set but empty counts as unset.
  if (wayland_display && *wayland_display) return Kind::Wayland;
  if (session_type && std::string_view{session_type} == "wayland") return Kind::Wayland;
  return Kind::X11;
}

Kind current() {
  // Initialization of a local static runs once, even when several threads arrive together.
  static const Kind kind = decide(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_SESSION_TYPE"));
  return kind;
}

std::string_view name(Kind kind) { return kind == Kind::Wayland ? "Wayland" : "X11"; }

}  // namespace pelko::desktop_session
