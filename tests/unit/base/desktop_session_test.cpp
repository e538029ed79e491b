/*
 * Checks the choice between Wayland and X11 with both inputs passed as arguments, so the test
 * leaves the environment alone.
 */
#include <gtest/gtest.h>

#include "base/desktop_session.h"

using pelko::desktop_session::decide;
using pelko::desktop_session::Kind;

TEST(DesktopSession, WaylandWinsOverAnXDisplay) {
  struct Case {
    const char* wayland_display;
    const char* session_type;
    Kind kind;
  };
  // An empty display name counts as unset; the session type matters only then, and "tty" falls
  // back to X11.
  const Case cases[] = {
      {nullptr, nullptr, Kind::X11},         {"", "x11", Kind::X11},
      {"wayland-0", nullptr, Kind::Wayland}, {"/run/user/1000/wayland-1", "x11", Kind::Wayland},
      {nullptr, "wayland", Kind::Wayland},   {"", "tty", Kind::X11},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide(c.wayland_display, c.session_type), c.kind)
        << (c.wayland_display ? c.wayland_display : "(unset)") << " / "
        << (c.session_type ? c.session_type : "(unset)");
}
