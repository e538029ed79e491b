/*
 * Checks which messages a filter text lets through for a target and level, and how the style word
 * is read.
 */
#include <gtest/gtest.h>

#include "base/log.h"

using pelko::log::Filter;
using pelko::log::Level;

TEST(LogFilter, DirectivesAndBareLevels) {
  struct Case {
    const char* filter;
    const char* target;
    Level level;
    bool shown;
  };
  // A directive covers its target and the `::` names below it, but not pelko_clips_libx, which
  // only shares its first letters. A bare level applies to targets no directive covers; without
  // one they show nothing, not even errors. The last two cases put the bare level second, and the
  // directive still wins for its own target.
  const Case cases[] = {
      {"pelko_clips_lib=info", "pelko_clips_lib", Level::Info, true},
      {"pelko_clips_lib=info", "pelko_clips_lib", Level::Debug, false},
      {"pelko_clips_lib=info", "pelko_clips_lib::hotkeys", Level::Info, true},
      {"pelko_clips_lib=info", "pelko_clips_libx", Level::Error, false},
      {"pelko_clips_lib=info", "webkit", Level::Error, false},
      {"debug", "webkit", Level::Debug, true},
      {"debug", "pelko_clips_lib", Level::Trace, false},
      {"off", "pelko_clips_lib", Level::Error, false},
      {"warn,pelko_clips_lib::hotkeys=trace", "pelko_clips_lib::hotkeys", Level::Trace, true},
      {"warn,pelko_clips_lib::hotkeys=trace", "pelko_clips_lib", Level::Info, false},
      {"pelko_clips_lib=off,error", "pelko_clips_lib", Level::Error, false},
      {"pelko_clips_lib=off,error", "other", Level::Error, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Filter::parse(c.filter).enabled(c.target, c.level), c.shown) << c.filter << " / " << c.target;
}

TEST(LogStyle, OnlyExactWordsForceTheChoice) {
  EXPECT_EQ(pelko::log::parse_style("always"), pelko::log::Style::Always);
  EXPECT_EQ(pelko::log::parse_style("never"), pelko::log::Style::Never);
  // A misspelt word and a null pointer both give Auto.
  EXPECT_EQ(pelko::log::parse_style("alway"), pelko::log::Style::Auto);
  EXPECT_EQ(pelko::log::parse_style(nullptr), pelko::log::Style::Auto);
}
