/*
 * Pins down which id texts name an audio source and what becomes of the rest. The parser turns an
 * id into a kind or nothing, collecting drops the entries whose id does not parse, and starting a
 * capture fails when no entry is left.
 */
#include "features/settings/settings.h"
#include "engine/audio/records.h"
#include "engine/audio/session_audio.h"

#include <gtest/gtest.h>

namespace pelko::audio {
namespace {

TEST(AudioSourceId, ParsesTheFourFormsAndNothingElse) {
  struct Case {
    const char* id;
    std::optional<AudioSourceKind> kind;
  };
  // Words and prefixes must match exactly, case and spaces included. The number after "app:" may
  // have a plus sign or leading zeros but must fit 32 bits: 4294967295 passes, one more does not.
  // Text after "proc:" is kept as written, leading space included, but may not be empty.
  const Case cases[] = {
      {"desktop", DesktopKind{}},
      {"mic", MicrophoneKind{}},
      {"app:42", ProcessIdKind{42}},
      {"app:+42", ProcessIdKind{42}},
      {"app:007", ProcessIdKind{7}},
      {"app:4294967295", ProcessIdKind{4294967295u}},
      {"proc:firefox", ProcessNameKind{"firefox"}},
      {"proc:GAME.EXE", ProcessNameKind{"GAME.EXE"}},
      {"proc: x", ProcessNameKind{" x"}},
      {"app:", std::nullopt},
      {"app:+", std::nullopt},
      {"app:-1", std::nullopt},
      {"app: 42", std::nullopt},
      {"app:42 ", std::nullopt},
      {"app:4294967296", std::nullopt},
      {"app:99999999999999999999", std::nullopt},
      {"app:1x", std::nullopt},
      {"proc:", std::nullopt},
      {"Desktop", std::nullopt},
      {"desktop ", std::nullopt},
      {"MIC", std::nullopt},
      {"", std::nullopt},
      {"window:1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_audio_source_id(c.id), c.kind) << c.id;
}

TEST(AudioSourceId, CollectKeepsSourcesInOrderWithTheirSettings) {
  // Two of the five ids do not parse and drop out. The second "mic" stays, as duplicates are not
  // merged, and "app:+9" keeps its spelling.
  std::vector<AudioSource> configured = {{"Desktop", "bad", 1.0f, false},
                                         {"mic", "Mic", 3.5f, true},
                                         {"nope", "x", 1.0f, false},
                                         {"app:+9", "Nine", -1.0f, false},
                                         {"mic", "Mic again", 0.5f, false}};
  auto collected = collect_audio_sources(configured);
  ASSERT_EQ(collected.size(), 3u);
  EXPECT_EQ(collected[0].label, "Mic");
  EXPECT_EQ(collected[0].volume, 3.5f);  // not clamped here
  EXPECT_TRUE(collected[0].muted);
  EXPECT_EQ(collected[1].id, "app:+9");
  EXPECT_EQ(collected[2].label, "Mic again");
}

TEST(AudioSourceId, StartWithoutUsableIdsIsRefused) {
  for (auto sources : {std::vector<AudioSource>{},
                       std::vector<AudioSource>{{"Desktop", "D", 1.0f, false}, {"proc:", "P", 1.0f, false}}}) {
    AudioSettings audio;
    audio.sources = sources;
    auto capture = start_audio_capture(audio);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().text, "no audio sources are enabled");
  }
}

}  // namespace
}  // namespace pelko::audio
