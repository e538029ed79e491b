#include "base/text.h"

#include <gtest/gtest.h>

namespace pelko::text {
namespace {

// The three forms agree on quotes, backslashes, \n \r \t and plain bytes (UTF-8 passes
// through); they differ on the other control characters and DEL.
TEST(Quoting, EachFormEscapesItsOwnSetOfControlCharacters) {
  struct Case {
    std::string_view given;
    std::string_view json, message, debug;
  };
  const Case cases[] = {
      {"a\"b\\c\xc3\xa9",
       R"("a\"b\\c)"
       "\xc3\xa9\"",
       R"("a\"b\\c)"
       "\xc3\xa9\"",
       R"("a\"b\\c)"
       "\xc3\xa9\""},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")", "\"\b\f\"", R"("\u{8}\u{c}")"},
      {"\x01\x1b\x1f", R"("\u0001\u001b\u001f")", "\"\x01\x1b\x1f\"", R"("\u{1}\u{1b}\u{1f}")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\"", R"("\u{7f}")"},
      {"", R"("")", R"("")", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.given, Quoting::Json), c.json);
    EXPECT_EQ(quoted(c.given, Quoting::Message), c.message);
    EXPECT_EQ(quoted(c.given, Quoting::Debug), c.debug);
    std::string appended = "x=";
    append_quoted(appended, c.given, Quoting::Json);
    EXPECT_EQ(appended, "x=" + std::string(c.json));
  }
}

}  // namespace
}  // namespace pelko::text
