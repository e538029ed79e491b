/*
 * Drives the mixer by hand, with no audio server or real clock: a test fills the sources' rings,
 * tells MixerCore how many frames the clock has reached, and looks at what the sink got.
 * advance_to mixes the frames between those already produced and the new count, hands them on as
 * 16-bit PCM and publishes the levels in a LevelMap. The rings are shared with the core, so a test
 * can refill them between calls and read what is left. At 48000 Hz stereo a 10 ms block is 480
 * frames or 960 samples, the unit behind the sizes used here.
 */
#include "engine/audio/mixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace pelko::audio {
namespace {

// The plain values a table row can write down; running() turns them into the shared objects the
// mixer works on.
struct FakeSource {
  std::string id;
  float volume = 1.0f;
  bool muted = false;
  std::vector<float> ring;
  float level = 0.0f;
};

// The ring, level and stop flag are made anew on each call, so no two sources or cases share
// state. The id also serves as the label.
RunningAudioSource running(const FakeSource& f) {
  RunningAudioSource r;
  r.source = AudioSource{f.id, f.id, f.volume, f.muted};
  r.ring = std::make_shared<SampleRing>();
  r.ring->samples.assign(f.ring.begin(), f.ring.end());
  r.level = std::make_shared<LevelCell>(f.level);
  r.stop = std::make_shared<StopFlag>(false);
  return r;
}

std::vector<float> filled(std::size_t n, float v) { return std::vector<float>(n, v); }

// Values climb by 1e-5, so a sample shows where in the ring it came from. One step is about a
// third of a PCM step (1e-5 * 32767 = 0.33), so up to three or four neighbours convert to the same
// value.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * 1e-5f;
  return v;
}

// Decodes the sink's little-endian bytes.
std::vector<std::int16_t> samples_of(std::span<const std::uint8_t> bytes) {
  std::vector<std::int16_t> out;
  // The bound i + 1 leaves out an odd last byte instead of reading past the end.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return out;
}

// One row of the table below. A row names only what it cares about: empty first_block, ring_left
// or levels skip their checks, while block_samples is compared every time, so an empty one demands
// that no block came.
struct MixCase {
  const char* name;
  std::uint32_t rate = 48000;
  std::uint32_t channels = 2;
  std::vector<FakeSource> sources;
  std::vector<std::uint64_t> dues;                                // the clock's frame counts at each tick
  std::vector<std::size_t> block_samples;                         // expected sink blocks
  std::vector<std::pair<std::size_t, std::int16_t>> first_block;  // (position, value) in the first block
  std::vector<std::size_t> ring_left;                             // per source, after the last tick
  LevelTable levels;                                              // the published map after the last tick
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name on failure instead
// of the bytes of the struct.
void PrintTo(const MixCase& c, std::ostream* os) { *os << c.name; }

class MixerTable : public ::testing::TestWithParam<MixCase> {};

TEST_P(MixerTable, DeliversTheClocksFramesMixedAndConverted) {
  const auto& c = GetParam();
  LevelMap level_map;
  std::vector<RunningAudioSource> sources;
  for (const auto& f : c.sources) sources.push_back(running(f));
  std::vector<std::vector<std::int16_t>> blocks;
  AudioSink sink = [&](std::span<const std::uint8_t> pcm) {
    // Half a sample must not reach the sink; samples_of would drop it unseen.
    EXPECT_EQ(pcm.size() % 2, 0u);
    blocks.push_back(samples_of(pcm));
  };
  MixerCore core(sources, c.channels, c.rate, level_map);
  for (auto due : c.dues) core.advance_to(due, sink);

  // Fatal on a mismatch, because the loop below indexes block_samples by the blocks received.
  ASSERT_EQ(blocks.size(), c.block_samples.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i].size(), c.block_samples[i]) << "block " << i;
  // The count follows the highest due and never turns back: dues of 480, 480 and 0 leave it at
  // 480. It also advances with zero channels, when no block is delivered.
  EXPECT_EQ(core.frames_produced(), c.dues.empty() ? 0 : *std::max_element(c.dues.begin(), c.dues.end()));
  for (auto [pos, value] : c.first_block) {
    // Guards the index on the next line; at(0) throws if no block came at all.
    ASSERT_LT(pos, blocks.at(0).size());
    EXPECT_EQ(blocks[0][pos], value) << "position " << pos;
  }
  for (std::size_t i = 0; i < c.ring_left.size(); ++i)
    EXPECT_EQ(sources[i].ring->samples.size(), c.ring_left[i]) << "ring " << i;
  if (!c.levels.empty()) {
    auto map = level_map.copy();
    ASSERT_TRUE(map);
    ASSERT_EQ(map->size(), c.levels.size());
    for (std::size_t i = 0; i < c.levels.size(); ++i) {
      // Compared by position, so the order of the published map counts too: ids x, y, x give x
      // first, with the later x's level.
      EXPECT_EQ((*map)[i].first, c.levels[i].first);
      EXPECT_FLOAT_EQ((*map)[i].second, c.levels[i].second);
    }
  }
}

// Longer than any backlog the mixer keeps. A first block of 960 samples keeps the newest 1920, so
// it starts at 10000 - 1920 = 8080 and leaves 960 in the ring.
const std::vector<float> kRamp = ramp(10000);

// How some rows get their numbers: 0.5 * 32767 is 16383.5, cut to 16383. Volume 3.5 counts as 2,
// so 0.25 becomes 0.5. In the saturation row the sums are 2.0, -1.5 and 0.5, giving 32767, -32767
// and 16383, and a NaN gives 0. A level of 1.0 is published before it decays, so the third tick
// shows 0.82 * 0.82. The stall of 144100 frames leaves as three blocks of 48000 and one of 100.
INSTANTIATE_TEST_SUITE_P(
    Mixer, MixerTable,
    ::testing::Values(
        MixCase{.name = "ten_ms_at_48k_stereo", .dues = {480}, .block_samples = {960}},
        MixCase{.name = "late_tick_sends_one_larger_block", .dues = {480, 2160}, .block_samples = {960, 3360}},
        MixCase{.name = "no_block_without_new_frames", .dues = {480, 480, 0}, .block_samples = {960}},
        MixCase{.name = "short_ring_fills_the_front_only",
                .sources = {{.id = "a", .ring = filled(300, 0.5f)}},
                .dues = {480},
                .block_samples = {960},
                .first_block = {{0, 16383}, {299, 16383}, {300, 0}, {959, 0}},
                .ring_left = {0}},
        MixCase{.name = "first_block_takes_the_older_of_the_newest_two",
                .sources = {{.id = "a", .ring = kRamp}},
                .dues = {480},
                .block_samples = {960},
                .first_block = {{0, to_pcm16(kRamp[8080])}, {959, to_pcm16(kRamp[8080 + 959])}},
                .ring_left = {960}},
        MixCase{.name = "volume_above_two_mixes_at_two",
                .sources = {{.id = "a", .volume = 3.5f, .ring = filled(960, 0.25f)}},
                .dues = {480},
                .block_samples = {960},
                .first_block = {{0, 16383}}},
        MixCase{.name = "negative_and_nan_volumes_mix_silence",
                .sources = {{.id = "a", .volume = -1.0f, .ring = filled(960, 0.5f)},
                            {.id = "b", .volume = std::numeric_limits<float>::quiet_NaN(), .ring = filled(960, 0.5f)}},
                .dues = {480},
                .block_samples = {960},
                .first_block = {{0, 0}, {959, 0}},
                .ring_left = {0, 0}},
        MixCase{.name = "muted_source_drains_and_shows_zero",
                .sources = {{.id = "m", .muted = true, .ring = filled(960, 0.9f), .level = 0.9f}},
                .dues = {480},
                .block_samples = {960},
                .first_block = {{0, 0}},
                .ring_left = {0},
                .levels = {{"m", 0.0f}}},
        MixCase{.name = "sum_saturates_and_truncates",
                .channels = 1,
                .sources = {{.id = "a", .ring = {1.0f, -0.75f, 0.25f, std::numeric_limits<float>::quiet_NaN(), 1e30f}},
                            {.id = "b", .ring = {1.0f, -0.75f, 0.25f, 0.0f, 0.0f}}},
                .dues = {5},
                .block_samples = {5},
                .first_block = {{0, 32767}, {1, -32767}, {2, 16383}, {3, 0}, {4, 32767}}},
        MixCase{.name = "duplicate_ids_give_one_level_the_later_one",
                .sources = {{.id = "x", .level = 0.3f}, {.id = "y", .level = 0.1f}, {.id = "x", .level = 0.6f}},
                .dues = {480},
                .block_samples = {960},
                .levels = {{"x", 0.6f}, {"y", 0.1f}}},
        MixCase{.name = "levels_decay_per_tick",
                .sources = {{.id = "a", .level = 1.0f}},
                .dues = {480, 960, 1440},
                .block_samples = {960, 960, 960},
                .levels = {{"a", 0.82f * 0.82f}}},
        MixCase{.name = "stall_goes_out_in_pieces_of_a_second",
                .channels = 1,
                .dues = {48000 * 3 + 100},
                .block_samples = {48000, 48000, 48000, 100}},
        MixCase{.name = "zero_channels_deliver_nothing", .channels = 0, .dues = {480}, .block_samples = {}}),
    [](const auto& info) { return std::string(info.param.name); });

// After the first block a ring keeps up to four blocks, so jitter in the source's delivery
// is ridden out rather than cut.
TEST(Mixer, LaterBlocksKeepFourBlocksOfBacklog) {
  std::vector<RunningAudioSource> sources;
  // Exactly one block, so the first tick empties the ring and the second starts from the ramp
  // alone.
  sources.push_back(running({.id = "a", .ring = filled(960, 0.5f)}));
  std::vector<std::vector<std::int16_t>> blocks;
  AudioSink sink = [&](std::span<const std::uint8_t> pcm) { blocks.push_back(samples_of(pcm)); };
  LevelMap level_map;
  MixerCore core(sources, 2, 48000, level_map);
  core.advance_to(480, sink);
  sources[0].ring->samples.assign(kRamp.begin(), kRamp.end());
  core.advance_to(960, sink);
  ASSERT_EQ(blocks.size(), 2u);
  // Four blocks are 3840 samples, so the mix starts at 10000 - 3840 = 6160; taking 960 leaves the
  // 2880 checked below.
  EXPECT_EQ(blocks[1].front(), to_pcm16(kRamp[6160]));
  EXPECT_EQ(blocks[1].back(), to_pcm16(kRamp[6160 + 959]));
  EXPECT_EQ(sources[0].ring->samples.size(), 2880u);
}

// An underflow's silence leaves the source's later samples waiting in its ring. Once a
// second the part no block of that second needed goes, down to 5 ms (480 samples here).
TEST(Mixer, UnneededBacklogIsDroppedOnceASecond) {
  struct Case {
    const char* name;
    std::size_t surplus;            // samples waiting from the second block on
    std::optional<int> late_block;  // a block whose delivery comes one block late
    std::size_t left;               // in the ring after two seconds
  };
  for (const auto& c : std::vector<Case>{{"backlog no block needed goes down to 5 ms", 1920, {}, 480},
                                         {"what a late delivery needed stays", 1920, 150, 1440},
                                         {"under 5 ms stays", 240, {}, 240}}) {
    SCOPED_TRACE(c.name);
    std::vector<RunningAudioSource> sources;
    sources.push_back(running({.id = "a", .ring = filled(960, 0.5f)}));
    // Refers to the ring the core reads from, so an insert here is the source's next delivery.
    auto& ring = sources[0].ring->samples;
    AudioSink sink = [](std::span<const std::uint8_t>) {};
    LevelMap level_map;
    MixerCore core(sources, 2, 48000, level_map);
    core.advance_to(480, sink);
    // Added after the first block has emptied the ring. That block left nothing over, so nothing
    // counts as unneeded in the first second.
    ring.insert(ring.end(), c.surplus, 0.5f);
    for (int block = 2; block <= 200; ++block) {
      // An empty late_block equals no number, so each block then gets its 960. With 150, block 150
      // gets nothing and drains the ring to 960, and block 151 gets 1920. The least left over in
      // that second is then 960, of which 480 stays as reserve, so 480 goes: 1920 - 480 = 1440.
      if (c.late_block != block) ring.insert(ring.end(), c.late_block == block - 1 ? 1920 : 960, 0.5f);
      core.advance_to(480u * static_cast<unsigned>(block), sink);
      // A hundred blocks of 480 frames make one second.
      if (block == 100) {
        EXPECT_EQ(ring.size(), c.surplus) << "the first second had a block that left nothing";
      }
    }
    EXPECT_EQ(ring.size(), c.left);
  }
}

// A stall leaves a source's ring dry, and the silence mixed for it pushes what comes
// after later. A desktop or microphone source delivers without gaps, so as much of the
// late delivery goes and its lag is what it was; a process's source delivers only while
// it plays, so everything it delivers stays. So does what a source delivers when it
// captures afresh (a new server) after the gap: it is not late.
TEST(Mixer, AfterAStallAGaplessSourceKeepsItsTime) {
  // The run lasts 13 blocks, or 0.13 s, well short of the once-a-second trimming, so what is
  // dropped here is dropped because of the stall.
  struct Case {
    const char* id;
    bool restarted;    // the late delivery comes from a capture begun afresh
    std::size_t left;  // in the ring after the late delivery's block
  };
  for (const auto& c : std::vector<Case>{
           {"desktop", false, 960}, {"mic", false, 960}, {"app:42", false, 1920}, {"desktop", true, 1920}}) {
    SCOPED_TRACE(std::string(c.id) + (c.restarted ? ", restarted" : ""));
    std::vector<RunningAudioSource> sources;
    sources.push_back(running({.id = c.id, .ring = filled(1920, 0.5f)}));
    auto& ring = sources[0].ring->samples;
    std::vector<std::vector<std::int16_t>> blocks;
    AudioSink sink = [&](std::span<const std::uint8_t> pcm) { blocks.push_back(samples_of(pcm)); };
    LevelMap level_map;
    MixerCore core(sources, 2, 48000, level_map);
    core.advance_to(480, sink);  // leaves one block as the cushion
    for (unsigned block = 2; block <= 13; ++block) {
      if (block < 11) ring.insert(ring.end(), 960, 0.5f);
      // Block 11 used up the cushion and block 12 was silence, 960 samples of it. Now 2880 arrive
      // at once: a gapless source loses 960 and has 960 left after this block, while the others
      // keep all and have 1920 left.
      if (block == 13) {  // 11 and 12 stalled
        ring.insert(ring.end(), 3 * 960, 0.5f);
        sources[0].ring->restarted = c.restarted;
      }
      core.advance_to(480u * block, sink);
      // The cushion has to be intact before the stall, or the later numbers mean nothing.
      if (block == 10) {
        ASSERT_EQ(ring.size(), 960u);
      }
    }
    EXPECT_EQ(blocks[11], std::vector<std::int16_t>(960, 0)) << "block 12 had nothing left";
    EXPECT_EQ(ring.size(), c.left);
  }
}

TEST(Mixer, LevelCellReadsThenDecays) {
  std::vector<RunningAudioSource> sources;
  sources.push_back(running({.id = "a", .level = 1.0f}));
  LevelMap level_map;
  MixerCore core(sources, 2, 48000, level_map);
  std::vector<float> seen;
  for (std::uint64_t due = 480; due <= 1440; due += 480) {
    // The sink is an empty one; levels are published all the same.
    core.advance_to(due, {});
    seen.push_back(level_map.copy()->at(0).second);
  }
  EXPECT_FLOAT_EQ(seen[0], 1.0f);
  EXPECT_FLOAT_EQ(seen[1], 0.82f);
  EXPECT_NEAR(seen[2], 0.672f, 1e-3);
}

// Values are clamped to -1..1, scaled by 32767 and cut toward zero, so both signs behave alike and
// -32768 never appears. NaN becomes 0.
TEST(Mixer, PcmConversion) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {{0.0f, 0},
                        {0.5f, 16383},
                        {-0.5f, -16383},
                        {1.0f, 32767},
                        {2.0f, 32767},
                        {-1.5f, -32767},
                        {-1.0f, -32767},
                        {1e-6f, 0},
                        {-1e-6f, 0},
                        {std::numeric_limits<float>::infinity(), 32767},
                        {-std::numeric_limits<float>::infinity(), -32767},
                        {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const auto& c : cases) EXPECT_EQ(to_pcm16(c.in), c.out) << c.in;
}

// Only whole frames count: 0.035 s is 1680, and 0.999 of one frame is 0. Negative or NaN seconds
// and a zero rate give 0, and a product too large for 64 bits gives the maximum instead of an
// undefined conversion.
TEST(Mixer, FramesDueFollowsTheClock) {
  struct Case {
    double seconds;
    std::uint32_t rate;
    std::uint64_t frames;
  };
  const Case cases[] = {{0.01, 48000, 480},
                        {0.035, 48000, 1680},
                        {1.0 / 48000 * 0.999, 48000, 0},
                        {-1.0, 48000, 0},
                        {std::numeric_limits<double>::quiet_NaN(), 48000, 0},
                        {1e30, 48000, std::numeric_limits<std::uint64_t>::max()},
                        {5.0, 0, 0}};
  for (const auto& c : cases) EXPECT_EQ(frames_due(c.seconds, c.rate), c.frames) << c.seconds;
}

}  // namespace
}  // namespace pelko::audio
