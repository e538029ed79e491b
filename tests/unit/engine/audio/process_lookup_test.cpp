/*
 * Checks the lookup and volume helpers of the PulseAudio code that need no server: picking a
 * process from a list of streams by name, testing whether one process descends from another, and
 * converting between a fraction and per-channel volumes. The streams are made up by hand; the
 * process tree is the real one around the running test.
 */
#include "engine/audio/pulse/pulse_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace pelko::audio::pulse {
namespace {

// An empty pid stands for a stream whose process is not known.
SinkInputInfo input(std::uint32_t index, std::uint32_t sink, std::optional<std::uint32_t> pid, std::string exe,
                    bool corked) {
  SinkInputInfo i;
  i.index = index;
  i.sink = sink;
  i.pid = pid;
  i.binary = std::move(exe);
  i.corked = corked;
  return i;
}

TEST(ProcessLookup, PlayingFirstThenTheFirstCorkedOnTheDefaultSink) {
  struct Case {
    const char* what;
    std::vector<SinkInputInfo> inputs;
    const char* name;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {"corked first, playing second: the playing one",
       {input(1, 0, 10, "game", true), input(2, 0, 11, "game", false)},
       "game",
       11},
      {"two corked: the first", {input(1, 0, 10, "game", true), input(2, 0, 11, "game", true)}, "game", 10},
      {"ASCII case does not matter", {input(1, 0, 10, "Game.Bin", false)}, "gAME.bIN", 10},
      {"other bytes and length do",
       {input(1, 0, 10, "game-1", false), input(2, 0, 11, "games", false)},
       "game_1",
       std::nullopt},
      {"other sinks are not the default output", {input(1, 5, 10, "game", false)}, "game", std::nullopt},
      {"process id 0 and unknown ids never match",
       {input(1, 0, 0, "game", false), input(2, 0, std::nullopt, "game", false)},
       "game",
       std::nullopt},
      {"nothing playing", {}, "game", std::nullopt},
  };
  for (const auto& c : cases) {
    // 0 is the default sink's index. The callback supplies the name to compare for a stream, so
    // the rows need no live processes.
    auto got = choose_process_by_name(c.inputs, 0, c.name, [](const SinkInputInfo& i) { return i.binary; });
    EXPECT_EQ(got, c.pid) << c.what;
  }
}

// A process counts as part of its own tree, and the relation runs one way: the parent is not in
// its child's tree. 4000000000 lies above any process id Linux hands out, so that lookup meets a
// missing process.
TEST(ProcessLookup, ProcessTreeFollowsParents) {
  EXPECT_TRUE(in_process_tree(static_cast<std::uint32_t>(getpid()), static_cast<std::uint32_t>(getpid())));
  EXPECT_TRUE(in_process_tree(static_cast<std::uint32_t>(getpid()), 1));
  EXPECT_FALSE(in_process_tree(static_cast<std::uint32_t>(getppid()), static_cast<std::uint32_t>(getpid())));
  EXPECT_FALSE(in_process_tree(4000000000u, static_cast<std::uint32_t>(getpid())));
}

// The fraction is taken of the raw volume value, not of PulseAudio's cubic loudness scale: 1 and
// 0.5 average to 0.75, and 0.25 sets 16384 of 65536. Levels outside 0..1 are clamped.
TEST(ProcessLookup, VolumesAreAveragedAndSetOnEveryChannel) {
  pa_cvolume v;
  pa_cvolume_set(&v, 2, PA_VOLUME_NORM);
  v.values[1] = PA_VOLUME_NORM / 2;
  EXPECT_NEAR(average_volume(v), 0.75, 1e-4);
  struct Case {
    float level;
    pa_volume_t each;
  };
  for (auto c : {Case{0.25f, PA_VOLUME_NORM / 4}, Case{1.7f, PA_VOLUME_NORM}, Case{-1.0f, 0}}) {
    auto set = volume_on_every_channel(6, c.level);
    ASSERT_EQ(set.channels, 6);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(set.values[i], c.each) << c.level;
  }
}

}  // namespace
}  // namespace pelko::audio::pulse
