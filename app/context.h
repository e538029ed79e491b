#pragma once
// The program's long-lived objects. run_app builds one, hands its parts to the command
// table, the setup and the hotkeys, and lets it go after the main loop has ended and
// the sessions are stopped, before the host application goes. Members are destroyed in
// reverse order of declaration: what is declared later may use what is declared
// earlier; the two calls the other way round say at their member why they are safe.
#include "engine/audio/level_map.h"
#include "engine/media/hardware_probe.h"
#include "features/clips/desktop_open.h"
#include "features/editor/export_job.h"
#include "features/hotkeys/hotkeys.h"
#include "features/profiles/profiles.h"
#include "features/session/sessions.h"
#include "features/session/sound_cues.h"
#include "features/settings/settings.h"
#include "rpc/command_table.h"

namespace pelko::app {

struct AppContext {
  // Stores: settings, profiles. A settings change binds the hotkeys again: a call into
  // a later member, made only by commands, which run while the whole context stands.
  settings::SettingsStore settings{
      [this](const host_api::AppHandle& app) { return hotkeys.bind(app, settings.load()); }};
  profiles::ProfileStore profiles{settings};

  // Hotkeys. The save-clip hotkey asks the replay buffer for a clip: a call into a later
  // member, made only on a key press, which comes from the main loop; the loop starts
  // after the whole context stands and has ended before the context goes.
  hotkeys::HotkeyBinder hotkeys{[this] { return sessions.request_replay_save(); }};

  // Audio levels, sound cues, sessions.
  audio::LevelMap audio_levels;
  session::SoundCues sound_cues{settings};
  // One probe for the encoder list and the encoders, so the list offers what opens.
  std::shared_ptr<media::HardwareProbe> hardware_encoders = std::make_shared<media::HardwareProbe>();
  session::Sessions sessions{settings, session::media_encoder_factory(hardware_encoders),
                             session::system_session_clock(), sound_cues, audio_levels};

  // Opening clips and folders in the desktop's programs; reaps the openers.
  clips::DesktopOpener opener;

  // Editor export, updater. The export job cancels and joins a running export; the
  // updater is a host facility and belongs to host::Application.
  editor::ExportJob exports{settings};

  // Task pool: declared last, so its workers are joined before anything they use goes.
  // A worker waiting on a dialog has been released by then: the host answers waiting
  // dialogs "cancelled" when its loop ends.
  thread::TaskPool tasks{rpc::kTaskWorkers, "task"};
};

}  // namespace pelko::app
