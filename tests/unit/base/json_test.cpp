/*
 * Pins the exact text that numbers, strings and whole values are written as, and which texts the
 * bounded parser refuses. The writer tests compare complete strings, so a changed digit, space or
 * member order fails them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "base/json.h"

using pelko::json::Json;

TEST(JsonFloat, ShortestFormsInTheProgramsLayout) {
  struct Case {
    float value;
    const char* text;
  };
  // Whole values keep ".0" and negative zero its sign. The exponent form is used at the extremes:
  // 0.000001 is written out but 1e-7 is not, and 123456.0 is but 1.5e+13 is not.
  const Case cases[] = {
      {1.0f, "1.0"},    {0.5f, "0.5"},        {0.1f, "0.1"},   {0.000001f, "0.000001"}, {1e-7f, "1e-7"},
      {3e38f, "3e+38"}, {-0.0f, "-0.0"},      {0.0f, "0.0"},   {100.0f, "100.0"},       {1.25f, "1.25"},
      {0.05f, "0.05"},  {1.5e13f, "1.5e+13"}, {-2.5f, "-2.5"}, {123456.0f, "123456.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pelko::json::f32_to_json(c.value), c.text) << c.text;
    // Through a JSON node, the float keeps its own digits.
    EXPECT_EQ(pelko::json::to_compact(pelko::json::f32_value(c.value)), c.text) << c.text;
  }
  EXPECT_EQ(pelko::json::f32_to_json(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(pelko::json::f64_to_json(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(pelko::json::f64_to_json(12.345678901234), "12.345678901234");
}

TEST(JsonText, EscapesOnlyQuoteBackslashAndControls) {
  std::string out;
  pelko::json::write_json_string(out, "a\"b\\c\td\x01\xc3\xa9/\x7f\n");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\td\\u0001\xc3\xa9/\x7f\\n\"");
}

TEST(JsonWriter, CompactAndIndentedForms) {
  Json v = Json::object();
  v["a"] = 1;
  v["list"] = Json::array({true, nullptr});
  v["empty"] = Json::array();
  v["o"] = Json::object({{"x", "y"}});
  // Members come out in the order they were added: sorted keys would put "empty" before "list".
  EXPECT_EQ(pelko::json::to_compact(v), R"({"a":1,"list":[true,null],"empty":[],"o":{"x":"y"}})");
  EXPECT_EQ(pelko::json::to_pretty(v),
            "{\n  \"a\": 1,\n  \"list\": [\n    true,\n    null\n  ],\n  \"empty\": [],\n  \"o\": {\n    \"x\": "
            "\"y\"\n  }\n}");
}

TEST(JsonBounded, NestingBeyondTheLimitIsRefusedWithoutRecursion) {
  using pelko::json::TextRefusal;
  auto nested = [](int levels, const char* open, const char* close) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    for (int i = 0; i < levels; ++i) text += close;
    return text;
  };
  struct Case {
    std::string text;
    std::optional<TextRefusal> refusal;
  };
  // The limit is 128 levels, objects and arrays counted together. In the third case 127 objects
  // open with 5 characters each, so the "0" goes in at 635, inside the innermost one, and the
  // outer array makes 128. In the fourth, one object around 128 arrays makes 129.
  const Case cases[] = {
      {nested(128, "[", "]"), std::nullopt},
      {nested(129, "[", "]"), TextRefusal::TooDeep},
      {"[" + nested(127, "{\"k\":", "}").insert(127 * 5, "0") + "]", std::nullopt},
      {"{\"a\":" + nested(128, "[", "]") + "}", TextRefusal::TooDeep},
      // What a hostile page sends: 100,000 levels, about 200 KB.
      {nested(100'000, "[", "]"), TextRefusal::TooDeep},
      {nested(100'000, "[", ""), TextRefusal::TooDeep},
      // Brackets inside strings are text, not nesting.
      {"[\"" + std::string(1000, '[') + "\"]", std::nullopt},
      {"{\"a\":", TextRefusal::NotJson},
      {"", TextRefusal::NotJson},
      {"[1,]", TextRefusal::NotJson},
  };
  for (const auto& c : cases) {
    auto got = pelko::json::parse_bounded(c.text);
    if (c.refusal) {
      ASSERT_FALSE(got) << c.text.substr(0, 40);
      EXPECT_EQ(got.error(), *c.refusal) << c.text.substr(0, 40);
    } else {
      ASSERT_TRUE(got) << c.text.substr(0, 40);
      // The plain parser serves as the reference; only accepted texts reach it, so it never meets
      // the 100,000 levels.
      EXPECT_EQ(pelko::json::to_compact(*got), pelko::json::to_compact(Json::parse(c.text)));
    }
  }
}
