// The page's texts for the audio server's failures: one row per kind, with the exact
// text the page has always been sent.
#include "rpc/audio_errors.h"

#include <gtest/gtest.h>

namespace pelko::rpc {
namespace {

// The usual form is a fixed phrase, a colon and the server's detail. AppGone drops the detail, and
// SourceFailed is the detail alone, without a phrase in front.
TEST(AudioErrorText, EachKindKeepsItsWords) {
  using K = audio::AudioError::Kind;
  const struct {
    audio::AudioError error;
    const char* text;
  } cases[] = {
      {{K::NoServer, "Timeout"}, "no audio device enumerator: Timeout"},
      {{K::NoDefaultOutput, "No such entity"}, "no default output device: No such entity"},
      {{K::NoStreamList, "Connection terminated"}, "no session enumerator: Connection terminated"},
      {{K::AppGone, ""}, "that app is no longer playing audio"},
      {{K::NotAdjustable, "Not supported"}, "no volume control for that app: Not supported"},
      {{K::OutputVolume, "Access denied"}, "could not set the output volume: Access denied"},
      {{K::OutputMute, "Access denied"}, "could not mute the output: Access denied"},
      {{K::AppChange, "Bad state"}, "could not change volume: Bad state"},
      {{K::SourceFailed, "timed out activating process loopback"}, "timed out activating process loopback"},
  };
  // Compares whole strings, so a changed space or colon fails as well.
  for (const auto& c : cases) EXPECT_EQ(audio_error_text(c.error), c.text);
  // `worded` turns the error inside a result into its text, here for a kind whose detail is empty.
  const auto refused = worded(std::unexpected(audio::AudioError{K::AppGone, {}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "that app is no longer playing audio");
  // A success passes through `worded` unchanged in kind: it is still a success.
  EXPECT_TRUE(worded({}));
}

}  // namespace
}  // namespace pelko::rpc
