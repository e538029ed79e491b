#pragma once
// The page's texts for the audio server's errors. The page shows them as they are, so
// they keep the words they have always had ("no audio device enumerator: Timeout").
#include "engine/audio/server.h"

#include <expected>
#include <string>

namespace pelko::rpc {

// "no audio device enumerator: {}", "no default output device: {}",
// "no session enumerator: {}", "that app is no longer playing audio",
// "no volume control for that app: {}", "could not set the output volume: {}",
// "could not mute the output: {}", "could not change volume: {}"; a source that did not
// start for another reason: the source's own account.
std::string audio_error_text(const audio::AudioError& e);

// A change's result with its error in the page's words.
std::expected<void, std::string> worded(const std::expected<void, audio::AudioError>& result);

}  // namespace pelko::rpc
