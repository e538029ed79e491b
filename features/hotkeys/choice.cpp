/*
 * Chooses the session's global-shortcut backend: X11 grabs on X11, elsewhere the desktop's portal,
 * and X11 grabs plus a notice when no portal can be made.
 */
#include "base/desktop_session.h"
#include "base/log.h"
#include "features/hotkeys/shortcut.h"

namespace pelko::hotkeys {

SessionFacility make_session_shortcut_facility() {
  if (desktop_session::current() == desktop_session::Kind::X11) return {make_x11_shortcut_facility(), std::nullopt};
  std::string why_not;
  if (auto portal = make_portal_shortcut_facility(why_not)) {
    log::info(log::kHotkeysTarget, "global shortcuts through the desktop's GlobalShortcuts portal");
    return {std::move(portal), std::nullopt};
  }
  // XWayland's grabs see only the keys typed into its own windows.
  std::string notice =
      "This desktop offers no global-shortcut portal, so the hotkeys work only while an X11 program has the keyboard.";
  // Logged before the return moves the notice away; why_not goes only to the log.
  log::warn(log::kHotkeysTarget, "{} ({})", notice, why_not);
  return {make_x11_shortcut_facility(), std::move(notice)};
}

}  // namespace pelko::hotkeys
