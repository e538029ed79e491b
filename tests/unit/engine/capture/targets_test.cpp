// Listing rules over plain facts: numbering, primary, refresh, window filters and order.
#include "engine/capture/targets.h"
#include "rpc/capture.h"

#include <gtest/gtest.h>

namespace pelko::capture {
namespace {

// A missing rate or name leaves the field at its default, so a test can tell "not known" from an
// empty text.
MonitorFacts monitor(MonitorHandle handle, std::uint32_t w, std::uint32_t h, std::optional<std::uint32_t> hz = 60,
                     std::optional<std::string> name = "DELL U2719D") {
  MonitorFacts m;
  m.handle = handle;
  if (name) m.name = *name;
  m.width = w;
  m.height = h;
  if (hz) m.refresh_hz = *hz;
  return m;
}

// Describes a window that passes the filters unless its arguments say otherwise; tests then spoil
// one field at a time.
WindowFacts window(WindowHandle handle, std::string title, std::int32_t w, std::int32_t h,
                   std::string process = "firefox-esr") {
  WindowFacts f;
  f.handle = handle;
  f.capturable = true;
  f.title = std::move(title);
  f.process = std::move(process);
  f.width = w;
  f.height = h;
  return f;
}

std::vector<std::string> ids(const std::vector<CaptureTarget>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets) out.push_back(t.id);
  return out;
}

TEST(DisplayTargets, NumberingPrimaryRefreshAndDetail) {
  auto unnamed = monitor(30, 1280, 1024, std::nullopt, std::nullopt);
  unnamed.friendly_name = "";
  std::vector<MonitorFacts> monitors = {
      monitor(10, 1920, 1080),
      monitor(11, 0, 1080),  // unreadable mode: left out, still counts for numbering
      unnamed,
      monitor(40, 2560, 1440, 144, std::nullopt),
  };
  for (int i = 0; i < 7; ++i) monitors.push_back(monitor(100 + i, 800, 600));
  // Numbers come from the place in the input, counting entries that are left out: the second
  // monitor has no width, so "display:2" is missing and handle 40, the fourth, becomes
  // "display:4". Eleven monitors give ten targets.
  auto targets = display_targets(monitors, MonitorHandle{40});
  ASSERT_EQ(targets.size(), 10u);
  // Primary first, then by id text: "display:10" sorts before "display:3".
  EXPECT_EQ(ids(targets), (std::vector<std::string>{"display:4", "display:1", "display:10", "display:11", "display:3",
                                                    "display:5", "display:6", "display:7", "display:8", "display:9"}));
  EXPECT_TRUE(targets[0].primary);
  EXPECT_EQ(targets[0].detail, "Display");
  EXPECT_EQ(targets[0].refresh_hz, 144u);
  EXPECT_EQ(targets[1].name, "Screen 1");
  EXPECT_EQ(targets[1].detail, "DELL U2719D");
  EXPECT_EQ(targets[4].detail, "");  // an empty friendly name is still a name
  EXPECT_EQ(targets[4].refresh_hz, std::nullopt);
  for (std::size_t i = 1; i < targets.size(); ++i) EXPECT_FALSE(targets[i].primary);
  // With no primary known, nothing is moved to the front and id order alone decides.
  EXPECT_TRUE(display_targets(monitors, std::nullopt)[0].id == "display:1");
}

TEST(WindowTargets, FiltersInRuleOrderAndSortsForegroundThenArea) {
  // 320 by 240 is just large enough, while a width of 300 or a height of 239 is not. Titles are
  // compared whole, so "Setup" goes but "Setup " with a space stays. A title of nothing but white
  // space, the wide U+3000 included, counts as blank.
  std::vector<WindowFacts> windows = {
      window(1, "Editor", 1280, 720),
      window(2, "Small focused", 320, 240),
      window(3, "Same area A", 800, 600),
      window(4, "Same area B", 600, 800),
      window(5, " \t\u3000", 800, 600),
      window(6, "Narrow", 300, 600),
      window(7, "Short", 600, 239),
      window(8, "Program Manager", 800, 600),
      window(9, "Setup", 800, 600),
      window(10, "Setup ", 800, 600),
      window(11, "Windows Input Experience", 800, 600),
      window(12, "Second instance", 800, 600, "PELKO-CLIPS"),
      window(13, "Similar name", 800, 600, "pelko-clips.bin"),
      window(14, "Negative", -800, 600),
  };
  auto hidden = window(15, "Hidden", 800, 600);
  hidden.capturable = false;
  windows.push_back(hidden);
  auto unreadable = window(16, "No process", 800, 600);
  // A process name or size that could not be read rules the window out instead of counting as
  // empty or zero.
  unreadable.process = std::unexpected(WindowError{});
  windows.push_back(unreadable);
  auto no_size = window(17, "No size", 800, 600);
  no_size.height = std::unexpected(WindowError{});
  windows.push_back(no_size);

  auto targets = window_targets(windows, WindowHandle{2});
  // The foreground window leads although it is the smallest. Next comes 1280 x 720 = 921,600; the
  // other four all cover 480,000 and keep their input order, whereas sorting by id text would put
  // "window:10" before "window:3".
  EXPECT_EQ(ids(targets),
            (std::vector<std::string>{"window:2", "window:1", "window:3", "window:4", "window:10", "window:13"}));
  EXPECT_TRUE(targets[0].foreground);
  EXPECT_EQ(targets[0].kind, ItemKind::Window);
  for (std::size_t i = 1; i < targets.size(); ++i) EXPECT_FALSE(targets[i].foreground);
  EXPECT_EQ(targets[4].name, "Setup ");
  EXPECT_EQ(targets[1].detail, "firefox-esr");
}

TEST(CaptureTargetsJson, KeysInOrderAndTextsEscaped) {
  CaptureTarget display{"display:1", "Screen 1", "Built-in", 60, 1920, 1080, ItemKind::Monitor, true, false};
  CaptureTarget win{
      "window:4194311", "Quote \" and \\ and \n", "app", std::nullopt, 800, 600, ItemKind::Window, false, true};
  // The expected text is in raw strings, so each backslash is a character of the JSON itself. The
  // monitor kind is written as "display", and an unknown refresh rate becomes null instead of
  // being left out.
  EXPECT_EQ(pelko::rpc::capture_targets_json({display, win}),
            R"([{"id":"display:1","kind":"display","name":"Screen 1","detail":"Built-in","width":1920,"height":1080,)"
            R"("refreshHz":60,"primary":true,"foreground":false},)"
            R"({"id":"window:4194311","kind":"window","name":"Quote \" and \\ and \n","detail":"app","width":800,)"
            R"("height":600,"refreshHz":null,"primary":false,"foreground":true}])");
  EXPECT_EQ(pelko::rpc::capture_targets_json({}), "[]");
}

}  // namespace
}  // namespace pelko::capture
