/*
 * Plays a cue by its number, after a range check and a look at the setting, through a player made
 * for the first cue that gets that far.
 */
#include "features/session/sound_cues.h"

#include "features/settings/settings.h"

namespace pelko::session {

SoundCues::SoundCues(const settings::SettingsStore& settings, PlayerMaker make_player)
    : settings_(settings), make_player_(std::move(make_player)) {}

void SoundCues::play(cues::SoundCue cue) {
  const auto number = static_cast<std::uint8_t>(cue);
  if (number >= cues::kCueCount) return;
  if (!settings_.load().sound_cues) return;
  // A null player is kept as well: the maker is not asked again, and later cues stay silent.
  std::call_once(made_, [this] { player_ = make_player_ ? make_player_() : nullptr; });
  if (player_) player_->play(number);
}

}  // namespace pelko::session
