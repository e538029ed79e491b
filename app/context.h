#pragma once
// The program's long-lived objects. run_app builds one, hands its parts to the command
// table, the setup and the hotkeys, and lets it go after the main loop has ended and
// the sessions are stopped, before the host application goes. Members are destroyed in
// reverse order of declaration: what is declared later may use what is declared
// earlier, never the other way round.
#include "engine/audio/level_map.h"
#include "engine/media/hardware_probe.h"
#include "features/clips/desktop_open.h"
#include "features/editor/export_job.h"
#include "features/session/sessions.h"
#include "features/session/sound_cues.h"
#include "rpc/command_table.h"

namespace pelko::app {

struct AppContext {
  // Stores: settings, profiles.

  // Hotkeys.

  // Audio levels, sound cues, sessions.
  audio::LevelMap audio_levels;
  cues::SoundCues sound_cues;
  // One probe for the encoder list and the encoders, so the list offers what opens.
  std::shared_ptr<encoders::HardwareProbe> hardware_encoders = std::make_shared<encoders::HardwareProbe>();
  session::Sessions sessions{session::media_encoder_factory(hardware_encoders), session::system_session_clock(),
                             sound_cues, audio_levels};

  // Opening clips and folders in the desktop's programs; reaps the openers.
  clips::DesktopOpener opener;

  // Editor export, updater. The export job cancels and joins a running export; the
  // updater is a host facility and belongs to host::Application.
  editor::ExportJob exports;

  // Task pool: declared last, so its workers are joined before anything they use goes.
  // A worker waiting on a dialog has been released by then: the host answers waiting
  // dialogs "cancelled" when its loop ends.
  command::TaskPool tasks{command::kTaskWorkers, "task"};
};

}  // namespace pelko::app
