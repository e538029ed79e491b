#pragma once
// Sound cues that confirm an action while a game has the screen.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/cues/player.h"
#include "engine/cues/sounds.h"
#include "features/settings/settings.h"

namespace pelko::session {

// The program's one cue player (the application context owns it). play() plays only
// while the `soundCues` setting is on (read at every call), returns at once and never
// fails; any thread.
class SoundCues {
 public:
  using PlayerMaker = std::function<std::unique_ptr<cues::CuePlayer>()>;

  // The player is made on first use, so a program that never plays a cue never talks
  // to the audio server. `settings` outlives the cues.
  explicit SoundCues(
      const settings::SettingsStore& settings, PlayerMaker make_player = [] { return cues::make_pulse_cue_player(); });

  // A value outside the enumeration does nothing.
  void play(cues::SoundCue cue);

 private:
  const settings::SettingsStore& settings_;
  PlayerMaker make_player_;
  std::once_flag made_;
  std::unique_ptr<cues::CuePlayer> player_;
};

}  // namespace pelko::session
