// Error texts and the small pure rules of capture set-up.
#include "engine/capture/capture_api.h"

#include <gtest/gtest.h>

namespace pelko::engine::capture {
namespace {

TEST(ErrorTexts, NestedDebugTexts) {
  PlatformError os{0x80070005, "Access is denied."};
  auto d3d = capture_error(CaptureError::Kind::DirectXError);
  auto nested = capture_error(CaptureError::Kind::GraphicsCaptureApiError);
  nested.api = api_error(CaptureApiError::Kind::DirectXError);
  nested.api.direct3d = Direct3DError{Direct3DError::Kind::WindowsError, os};
  auto deep_level = capture_error(CaptureError::Kind::GraphicsCaptureApiError);
  deep_level.api = api_error(CaptureApiError::Kind::DirectXError);
  CaptureControlError stop{CaptureControlError::Kind::GraphicsCaptureApiError,
                           capture_error(CaptureError::Kind::FrameHandlerError)};
  stop.capture.handler = HandlerError::text("tab\there \"q\" \x01");
  WindowError not_found{WindowError::Kind::NotFound, "Notes", {}};

  struct Case {
    std::string got, want;
  } cases[] = {
      {debug_text(os), R"(Error { code: HRESULT(0x80070005), message: "Access is denied." })"},
      {debug_text(d3d), "DirectXError(FeatureLevelNotSatisfied)"},
      {debug_text(nested),
       R"(GraphicsCaptureApiError(DirectXError(WindowsError(Error { code: HRESULT(0x80070005), message: "Access is denied." }))))"},
      {format_capture_control_error(stop), R"(GraphicsCaptureApiError(FrameHandlerError("tab\there \"q\" \u{1}")))"},
      {debug_text(not_found), R"(NotFound("Notes"))"},
      {display_text(not_found), "Failed to find a window with the name: Notes"},
      {display_text(WindowError{WindowError::Kind::WindowsError, "", os}),
       "A Windows API call failed: Access is denied. (0x80070005)"},
      {display_text(PlatformError{0x80004005, ""}), "0x80004005"},
      {display_text(MonitorError{MonitorError::Kind::SettingsQueryFailed, "", {}}),
       "Failed to get the monitor's display settings."},
      {display_text(MonitorError{MonitorError::Kind::StringConversionFailed, "invalid utf-16: lone surrogate found", {}}),
       "Failed to convert a Windows string: invalid utf-16: lone surrogate found"},
      {capture_start_error_message(d3d), std::string(kGraphicsTooOldMessage)},
      {capture_start_error_message(deep_level), std::string(kGraphicsTooOldMessage)},
      {capture_start_error_message(capture_error(CaptureError::Kind::ItemConvertFailed)), "ItemConvertFailed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(kGraphicsTooOldMessage.size(), 225u);
}

TEST(FeatureLevels, ListsAndRefusal) {
  EXPECT_EQ(requested_feature_levels(false), (std::vector<int>{kLevel11_1, kLevel11_0, kLevel10_1, kLevel10_0,
                                                              kLevel9_3, kLevel9_2, kLevel9_1}));
  EXPECT_EQ(requested_feature_levels(true),
            (std::vector<int>{kLevel10_1, kLevel10_0, kLevel9_3, kLevel9_2, kLevel9_1}));
  struct Case {
    int device_max;
    bool capped;
    std::optional<int> reached;
  } cases[] = {
      {kLevel11_1, false, kLevel11_1}, {kLevel11_1, true, kLevel10_1}, {kLevel10_0, false, kLevel10_0},
      {kLevel9_3, false, std::nullopt}, {kLevel9_1, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = reached_feature_level(c.device_max, requested_feature_levels(c.capped));
    if (c.reached) {
      EXPECT_EQ(r.value_or(0), *c.reached);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(debug_text(r.error()), "FeatureLevelNotSatisfied");
    }
  }
}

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
  EXPECT_EQ(s.cursor, 2);
  EXPECT_EQ(s.border, 2);
  EXPECT_EQ(s.secondary_windows, 0);
  EXPECT_EQ(s.dirty_region, 0);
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

}  // namespace
}  // namespace pelko::engine::capture
