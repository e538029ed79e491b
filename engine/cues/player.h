#pragma once
// Plays the embedded cue sounds.
//
// play() may be called from any thread and only hands the cue to the player's
// own thread: it never blocks on the audio server and never fails. A cue cuts
// off the one still playing. Without a reachable server nothing is heard.
//
// Backends: player_pulse.cpp (PulseAudio, also served by PipeWire).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace pelko::cues {

class CuePlayer {
 public:
  virtual ~CuePlayer() = default;
  virtual void play(std::uint8_t cue) = 0;
};

// `server`: a PulseAudio server address; none for the default (PULSE_SERVER, else
// the session's). Never starts a server of its own.
std::unique_ptr<CuePlayer> make_pulse_cue_player(std::optional<std::string> server = std::nullopt);

}  // namespace pelko::cues
