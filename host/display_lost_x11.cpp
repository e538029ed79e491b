// Kept apart from the other GTK sources: Xlib's headers define macros (None, Status, Bool)
// that clash with ordinary names.
#include "host/gtk_internal.h"

#include "base/fs.h"
#include "base/log.h"

#include <gdk/gdkx.h>
#include <unistd.h>

#include <cerrno>

namespace pelko::host {

namespace {

// GDK's own handler ends the process with status 1 and says why only at debug level, so
// the window vanished without a word. The same end, said first. Xlib calls this on the
// thread that found the connection broken; it must not return.
int on_display_lost(Display* display) {
  const int error = errno;
  log::error(log::kTarget, "the connection to the X server {} was lost ({}): the program ends",
             display ? DisplayString(display) : "", fs::os_error_text(error));
  ::_exit(1);
}

}  // namespace

void say_when_display_lost() {
  // After GDK opened its display, which installs GDK's handler.
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(on_display_lost);
}

}  // namespace pelko::host
