/*
 * Tests parse_clip_meta on texts in memory, with no files involved. One valid sidecar is read
 * field by field; nearly all other inputs are that same text with one piece replaced, so that a
 * refusal points at the single thing changed. Small builders make the long or deep inputs, sized
 * from the parser's own limit constants where the case sits right at a limit.
 */
#include "features/clips/clip_meta.h"

#include <gtest/gtest.h>

namespace pelko::clips {
namespace {

// The replaced pieces are found by their exact spelling, so changing a value or the spacing here
// breaks the cases that look for it.
const char* kValid =
    R"({"target":"Display 1","kind":"replay","process":"game.exe","width":1920,"height":1080,"fps":60,)"
    R"("codec":"h264","durationSecs":30.5,"createdAtMs":1700000000123})";

TEST(ParseClipMeta, ReadsEveryField) {
  auto m = parse_clip_meta(kValid);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->target, "Display 1");
  EXPECT_EQ(m->kind, "replay");
  EXPECT_EQ(m->process, "game.exe");
  EXPECT_EQ(m->width, 1920u);
  EXPECT_EQ(m->height, 1080u);
  EXPECT_EQ(m->fps, 60u);
  EXPECT_EQ(m->codec, "h264");
  EXPECT_DOUBLE_EQ(m->duration_secs, 30.5);
  EXPECT_EQ(m->created_at_ms, 1700000000123u);
}

struct SidecarCase {
  const char* name;
  std::string text;
  bool accepted;
};

// Replaces the first occurrence only, so "{" always means the opening brace. A piece that is not
// found is reported by name, and then replace throws on the npos position; ASSERT_NE cannot be
// used because the function returns a value.
std::string with(const std::string& from, const std::string& to) {
  std::string s = kValid;
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

// `n` extra keys in front of the nine.
std::string with_extra_keys(std::size_t n) {
  std::string extra = "{";
  for (std::size_t i = 0; i < n; ++i) extra += "\"x" + std::to_string(i) + "\":0,";
  return with("{", extra);
}

// nested_arrays(2) gives [[]]. The object around it is a level of its own, which is why the
// deepest accepted case asks for one level less than kMaxSidecarDepth.
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string array_of(std::size_t n) {
  std::string out = "[0";
  for (std::size_t i = 1; i < n; ++i) out += ",0";
  return out + "]";
}

TEST(ParseClipMeta, AcceptsAndRefusesAsTheReaderRulesSay) {
  // The nine keys of kValid count towards the limit, so 55 more make 64 and 56 make 65. The
  // numbers sit at type edges: 4294967296 is 2^32, and 18446744073709551615 is the largest 64-bit
  // value. In the case with colons and commas the text begins with an escaped quote, which a
  // careless key counter would take for its end. The array of 2,000 values is about 4 KB, so it is
  // not the byte limit that refuses it, whereas the oversized case differs from a valid one just
  // by trailing spaces.
  const SidecarCase cases[] = {
      {"white space around", std::string(" \n\t") + kValid + "\n ", true},
      {"extra key of any kind", with("{", R"({"extra":{"deep":[1,null,"x"]},"kind2":null,)"), true},
      {"keys in another order",
       R"({"createdAtMs":1,"durationSecs":2,"codec":"c","fps":3,"height":4,"width":5,)"
       R"("process":"p","kind":"k","target":"t"})",
       true},
      {"array of nine in key order", R"(["t","k","p",1,2,3,"c",4.5,6])", true},
      {"integer duration", with("30.5", "30"), true},
      {"negative duration", with("30.5", "-1.5"), true},
      {"escapes decoded", with("\"Display 1\"", R"("Disp\u00e9\"")"), true},
      {"largest u64 time", with("1700000000123", "18446744073709551615"), true},
      {"missing fps", with(R"("fps":60,)", ""), false},
      {"fps with a fraction", with(R"("fps":60)", R"("fps":30.0)"), false},
      {"fps with an exponent", with(R"("fps":60)", R"("fps":6e1)"), false},
      {"negative width", with(R"("width":1920)", R"("width":-1)"), false},
      {"width beyond 32 bits", with(R"("width":1920)", R"("width":4294967296)"), false},
      {"time beyond 64 bits", with("1700000000123", "18446744073709551616"), false},
      {"null duration", with("30.5", "null"), false},
      {"duration as text", with("30.5", "\"30.5\""), false},
      {"target as number", with("\"Display 1\"", "1"), false},
      {"key given twice", with("{", R"({"fps":30,)"), false},
      {"trailing comma", with("}", ",}"), false},
      {"text after the object", std::string(kValid) + " x", false},
      {"two objects", std::string(kValid) + kValid, false},
      {"array of eight", R"(["t","k","p",1,2,3,"c",4.5])", false},
      {"keys differ in case", with("\"fps\"", "\"FPS\""), false},
      {"64 keys in all", with_extra_keys(kMaxSidecarKeys - 9), true},
      {"65 keys", with_extra_keys(kMaxSidecarKeys - 8), false},
      {"90,000 keys", with_extra_keys(90000), false},
      {"colons and commas in texts are no keys",
       with("\"game.exe\"", "\"\\\"" + std::string(200, ':') + std::string(2000, ',') + "\""), true},
      {"16 levels deep", with("{", R"({"x":)" + nested_arrays(kMaxSidecarDepth - 1) + ","), true},
      {"17 levels deep", with("{", R"({"x":)" + nested_arrays(kMaxSidecarDepth) + ","), false},
      {"an array of 2,000 values", with("{", R"({"x":)" + array_of(2000) + ","), false},
      {"larger than 64 KiB", std::string(kValid) + std::string(kMaxSidecarBytes, ' '), false},
      {"not JSON", "garbage", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    // Only acceptance is compared here; what the fields hold after parsing is checked by
    // ReadsEveryField.
    auto m = parse_clip_meta(c.text);
    EXPECT_EQ(m.has_value(), c.accepted) << c.name << ": " << c.text;
  }
}

}  // namespace
}  // namespace pelko::clips
