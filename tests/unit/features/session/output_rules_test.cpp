/*
 * Pins down the arithmetic and parsing behind a session's settings: target ids, output size, frame
 * rate, bitrate and replay memory. The tests mostly walk tables of inputs and expected results and
 * share no fixture. The memory test chains two functions, passing the byte count from the first to
 * the second.
 */
#include <gtest/gtest.h>

#include "features/session/output_rules.h"

using namespace pelko::session;

TEST(TargetId, ParsesAndRefuses) {
  struct Case {
    const char* id;
    const char* error;  // nullptr: parses
  };
  // The split is at the first colon, so "1:2" is refused as one handle, and the kind is
  // case-sensitive. Numbers are decimal, may carry a plus and must fill the whole text. Window
  // handles span the signed 64-bit range.
  const Case cases[] = {
      {"display:1", nullptr},
      {"display:+1", nullptr},
      {"window:-12345", nullptr},
      {"window:9223372036854775807", nullptr},
      {"window:-9223372036854775808", nullptr},
      {"window:9223372036854775808", "malformed window handle: 9223372036854775808"},
      {"display:-1", "malformed display index: -1"},
      {"display:", "malformed display index: "},
      {"display:1 ", "malformed display index: 1 "},
      {"display:18446744073709551616", "malformed display index: 18446744073709551616"},
      {"window:0x10", "malformed window handle: 0x10"},
      {"window:1:2", "malformed window handle: 1:2"},
      {"window:+", "malformed window handle: +"},
      {"Window:1", "unknown target kind: Window"},
      {"display1", "malformed target id: display1"},
  };
  for (const auto& c : cases) {
    auto r = parse_target_id(c.id);
    if (c.error) {
      // Asserted because error() may only be read when there is no value.
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r) << c.id << ": " << r.error();
    }
  }
  EXPECT_EQ(parse_target_id("window:-12345")->window, -12345);
  EXPECT_EQ(parse_target_id("display:+7")->display, 7u);
  EXPECT_EQ(parse_target_id("display:+7")->kind, TargetKind::Display);
}

TEST(OutputSize, ScalesToTheCaptureHeight) {
  struct Case {
    std::uint32_t w, h, c, ow, oh;
  };
  // A limit of 0 or above the source height leaves the size unscaled, with odd sides rounded down.
  // Scaling rounds up to even instead: 1366 * 720 / 768 = 1280.6 gives 1282.
  const Case cases[] = {
      {2560, 1440, 1080, 1920, 1080}, {1366, 768, 720, 1282, 720},  {1001, 601, 0, 1000, 600},
      {1920, 1080, 2000, 1920, 1080}, {1920, 1080, 721, 1282, 722}, {5, 1, 0, 4, 0},
  };
  for (const auto& c : cases) {
    auto [w, h] = scale_to_capture_height(c.w, c.h, c.c);
    EXPECT_EQ(w, c.ow) << c.w << "x" << c.h << "@" << c.c;
    EXPECT_EQ(h, c.oh) << c.w << "x" << c.h << "@" << c.c;
  }
}

TEST(FrameRate, DividesTheRefreshRate) {
  struct Case {
    std::uint32_t fps;
    std::optional<std::uint32_t> refresh;
    std::uint32_t rate;
  };
  // The refresh rate is divided by the smallest whole number that does not exceed the asked rate:
  // 144 / 60 = 2.4 becomes 3, giving 48, and 75 / 2 is cut to 37.
  const Case cases[] = {
      {60, 144, 48}, {60, 60, 60},           {60, 75, 37},         {100, 144, 72}, {240, 144, 144},
      {0, 144, 144}, {60, std::nullopt, 60}, {0, std::nullopt, 1}, {30, 0, 30},
  };
  for (const auto& c : cases) EXPECT_EQ(effective_frame_rate(c.fps, c.refresh), c.rate) << c.fps;
}

TEST(Bitrate, SaturatesAtTheU32Maximum) {
  EXPECT_EQ(saturating_mul(30, 1'000'000), 30'000'000u);
  // The product, 5,000,000,000, would wrap to 705,032,704 in 32 bits.
  EXPECT_EQ(saturating_mul(5000, 1'000'000), 4294967295u);
}

TEST(ReplayMemory, RefusesABufferOfMoreThanHalfTheMachine) {
  struct Case {
    std::uint32_t replay_seconds, bitrate_mbps, audio_kbps;
    std::uint64_t memory_bytes;
    std::uint64_t holds_bytes;
    const char* refusal;  // none: it starts
  };
  constexpr std::uint64_t GB = 1'000'000'000;
  // The expected bytes are twice the stream's size: 30 s * 30,160,000 b/s / 8 * 2 = 226,200,000.
  const Case cases[] = {
      {3600, 30, 0, 16 * GB, 27 * GB,
       "a replay length of 3600 s at 30 Mb/s holds up to 27.0 GB in memory, more than half of this machine's 16.0 GB: "
       "shorten the replay length or lower the bitrate"},
      {30, 30, 160, 16 * GB, 226'200'000, nullptr},
      {0, 30, 0, 16 * GB, 37'500'000, nullptr},  // runs with a 5 s window
      {600, 50, 0, 8 * GB, 7'500'000'000,
       "a replay length of 600 s at 50 Mb/s holds up to 7.5 GB in memory, more than half of this machine's 8.0 GB: "
       "shorten the replay length or lower the bitrate"},
      {600, 50, 0, 16 * GB, 7'500'000'000, nullptr},
      {3600, 30, 0, 0, 27 * GB, nullptr},  // the memory is unknown: nothing to compare with
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.replay_seconds << " s at " << c.bitrate_mbps << " Mb/s");
    const auto holds = replay_memory_bytes(c.replay_seconds, c.bitrate_mbps * 1'000'000, c.audio_kbps * 1000);
    EXPECT_EQ(holds, c.holds_bytes);
    auto fits = check_replay_memory(c.replay_seconds, c.bitrate_mbps, holds, c.memory_bytes);
    if (c.refusal) {
      ASSERT_FALSE(fits);
      EXPECT_EQ(fits.error(), c.refusal);
    } else {
      EXPECT_TRUE(fits);
    }
  }
}
