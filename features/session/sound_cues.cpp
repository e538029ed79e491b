#include "features/session/sound_cues.h"

#include "features/settings/settings.h"

namespace pelko::cues {

SoundCues::SoundCues(PlayerMaker make_player) : make_player_(std::move(make_player)) {}

void SoundCues::play(std::uint8_t cue) {
  if (cue >= kCueCount) return;
  if (!settings::load_settings().sound_cues) return;
  std::call_once(made_, [this] { player_ = make_player_ ? make_player_() : nullptr; });
  if (player_) player_->play(cue);
}

}  // namespace pelko::cues
