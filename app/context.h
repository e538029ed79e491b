#pragma once
// The program's long-lived objects. run_app builds one, hands its parts to the command
// table, the setup and the hotkeys, and lets it go after the main loop has ended and
// the sessions are stopped. Members are destroyed in reverse order of declaration: what
// is declared later may use what is declared earlier, never the other way round.

namespace pelko::app {

struct AppContext {
  // Stores: settings, profiles.

  // Hotkeys.

  // Audio levels, sound cues, sessions.

  // Editor export, updater.

  // Task pool: declared last, so its workers are joined before anything they use goes.
};

}  // namespace pelko::app
