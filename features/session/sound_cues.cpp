#include "features/session/sound_cues.h"

#include <mutex>

#include "engine/cues/player.h"
#include "features/settings/settings.h"

namespace pelko::cues {

void play_sound_cue(const settings::SettingsStore& settings, std::uint8_t cue) {
  if (cue >= kCueCount) return;
  if (!settings.load().sound_cues) return;
  // Made on first use, so a program that never plays a cue never talks to the server.
  static std::once_flag once;
  static std::unique_ptr<CuePlayer> player;
  std::call_once(once, [] { player = make_pulse_cue_player(); });
  player->play(cue);
}

}  // namespace pelko::cues
