#pragma once
// Sound cues that confirm an action while a game has the screen.
#include <cstdint>

#include "engine/cues/sounds.h"
#include "features/settings/settings.h"

namespace pelko::cues {

// 0 recording started, 1 recording stopped, 2 replay buffer started, 3 clip save
// requested; other numbers do nothing. Plays only while the `soundCues` setting
// is on (read at every call). Returns at once and never fails; any thread.
void play_sound_cue(const settings::SettingsStore& settings, std::uint8_t cue);

}  // namespace pelko::cues
