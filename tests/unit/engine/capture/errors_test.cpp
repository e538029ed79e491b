// The small pure rules of capture set-up.
#include "engine/capture/capture_api.h"

#include <gtest/gtest.h>

namespace pelko::capture {
namespace {

TEST(CaptureSettingsRules, IntervalsFromFrameRates) {
  struct Case {
    std::uint32_t fps;
    std::optional<std::uint64_t> nanoseconds;
  } cases[] = {{60, 15'000'000}, {30, 30'000'000}, {144, 6'250'000}, {7, 128'571'428}, {1, 900'000'000}, {0, {}}};
  for (const auto& c : cases) {
    auto i = minimum_update_interval_for_fps(c.fps);
    ASSERT_EQ(i.has_value(), c.nanoseconds.has_value()) << c.fps;
    if (i) {
      EXPECT_EQ(i->seconds * 1'000'000'000 + i->nanoseconds, *c.nanoseconds);
    }
  }
  EXPECT_EQ(interval_to_100ns({0, 15'000'000}), 150'000);
  EXPECT_EQ(interval_to_100ns({1, 500}), 10'000'005);
  auto s = session_capture_settings({ItemKind::Monitor, 7}, 60, nullptr);
  EXPECT_EQ(s.item.handle, 7u);
  ASSERT_TRUE(s.minimum_update_interval.has_value());
  EXPECT_EQ(s.minimum_update_interval->nanoseconds, 15'000'000u);
}

TEST(CaptureSettingsRules, ThrottleGivesOneFrameAtStartThenChangesNoFasterThanTheInterval) {
  UpdateThrottle t(100);
  EXPECT_TRUE(t.due(1000));  // the frame at start
  t.delivered(1000);
  EXPECT_FALSE(t.due(5000));  // nothing changed
  EXPECT_EQ(t.wait(5000), std::nullopt);
  t.mark_dirty();
  t.mark_dirty();
  EXPECT_TRUE(t.due(1100));
  t.delivered(1100);
  t.mark_dirty();
  EXPECT_FALSE(t.due(1150));
  EXPECT_EQ(t.wait(1150), 50);
  EXPECT_TRUE(t.due(1200));
}

// Changes every interval, each frame taken `late` after its change: the wait for the
// next one is shortened by that lateness, at most by half an interval, so the frames
// keep the changes' cadence instead of drifting past the next change.
TEST(CaptureSettingsRules, ThrottleTakesALateFramesLatenessOffTheNextWait) {
  struct Case {
    std::int64_t late;
    std::int64_t next_wait;
  } cases[] = {{0, 100}, {20, 80}, {50, 50}, {80, 50}};
  for (const auto& c : cases) {
    UpdateThrottle t(100);
    t.delivered(1000);
    t.mark_dirty();
    ASSERT_TRUE(t.due(1100 + c.late)) << c.late;
    t.delivered(1100 + c.late);
    t.mark_dirty();
    EXPECT_EQ(t.wait(1100 + c.late), c.next_wait) << c.late;
  }
}

TEST(CaptureSettingsRules, ThrottleAfterAStillSpellWaitsAtLeastHalfAnInterval) {
  UpdateThrottle t(100);
  t.delivered(1000);
  t.mark_dirty();
  t.delivered(9000);  // the first change after a long still spell
  t.mark_dirty();
  EXPECT_FALSE(t.due(9049));
  EXPECT_TRUE(t.due(9050));
  // Frames a whole interval late get no more than half an interval back each: the
  // average stays within the interval.
  t.delivered(9200);
  t.mark_dirty();
  EXPECT_EQ(t.wait(9200), 50);
}

}  // namespace
}  // namespace pelko::capture
