#pragma once
// Text helpers: Unicode questions on UTF-8 texts (validity, white space, letters and
// digits) and ASCII case.
#include <string>
#include <string_view>

namespace pelko::text {

bool is_valid_utf8(std::string_view bytes);
// Each ill-formed sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Strips the Unicode White_Space characters (U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at
// both ends; white space inside stays.
std::string_view trim_unicode_whitespace(std::string_view text);
inline bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// Every character that is neither alphanumeric (Alphabetic, or Nd, Nl, No) nor a
// space becomes `replacement`.
std::string keep_alphanumeric_and_spaces(std::string_view text, char replacement);

// How append_quoted escapes inside its double quotes; '"' and '\\' always are.
enum class Quoting {
  Json,     // \b \f \n \r \t, other control characters as \u00XX (JSON)
  Message,  // \n \r \t; every other byte as it is (texts inside error messages)
  Debug,    // \n \r \t, other control characters and DEL as \u{X} (debug texts)
};

// Appends `text` in double quotes, escaped as `quoting` says.
void append_quoted(std::string& out, std::string_view text, Quoting quoting);
std::string quoted(std::string_view text, Quoting quoting);

// ASCII letters lower-cased; every other byte as it is.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
// Equal after ASCII lower-casing, byte for byte.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace pelko::text
