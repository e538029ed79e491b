#pragma once
// The program's long-lived objects. run_app builds one, hands its parts to the command
// table, the setup and the hotkeys, and lets it go after the main loop has ended and
// the sessions are stopped. Members are destroyed in reverse order of declaration: what
// is declared later may use what is declared earlier, never the other way round.

#include "features/hotkeys/hotkeys.h"
#include "features/profiles/profiles.h"
#include "features/session/sessions.h"
#include "features/settings/settings.h"

namespace pelko::app {

struct AppContext {
  // Stores: settings, profiles. A settings change binds the hotkeys again: a call into
  // a later member, made only by commands, which run while the whole context stands.
  settings::SettingsStore settings{[this](const host::AppHandle& app) { return hotkeys.bind(app, settings.load()); }};
  profiles::ProfileStore profiles{settings};

  // Hotkeys. The save-clip hotkey asks the replay buffer for a clip (a key press comes
  // from the main loop, which has ended before the context goes).
  hotkeys::HotkeyBinder hotkeys{[this] { return session::request_replay_save(settings); }};

  // Audio levels, sound cues, sessions.

  // Editor export, updater.

  // Task pool: declared last, so its workers are joined before anything they use goes.
};

}  // namespace pelko::app
