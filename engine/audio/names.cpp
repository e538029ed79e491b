/*
 * Compares, trims and lower-cases executable names held as bytes. The comparisons fold ASCII
 * letters alone, while unicode_lower walks the text one UTF-8 sequence at a time: decode, map,
 * encode again. A byte that does not decode is copied through, so no input is refused.
 */
#include "engine/audio/names.h"

#include "base/text.h"

#include <locale.h>
#include <wctype.h>

namespace pelko::audio {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return text::ascii_equal_ignoring_case(a, b);
}

bool is_own_executable(std::string_view name) { return equals_ignoring_ascii_case(name, kOwnExecutable); }

// "a.exe.exe" gives "a", and ".exe" alone gives an empty string.
std::string trim_exe_suffix(std::string_view name) {
  while (name.ends_with(".exe")) name.remove_suffix(4);
  return std::string(name);
}

// Decodes one UTF-8 sequence at `i`; none (and `i` unchanged) when it is not valid.
static bool decode_utf8(std::string_view s, std::size_t& i, char32_t& out) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = b(i);
  // The lead byte's high bits give the length; a stray continuation byte such as 0x89 gives 0.
  std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return false;
  // For C3 89 the mask leaves 3, and the loop makes 3 << 6 | 9, U+00C9.
  char32_t cp = len == 1 ? lead : lead & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms (C0 80 would be 0, below the two-byte minimum 0x80), surrogates and
  // values past U+10FFFF.
  static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  out = cp;
  i += len;
  return true;
}

static void encode_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string unicode_lower(std::string_view text) {
  // The C.UTF-8 locale carries the Unicode case tables whatever the process's locale is.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    if (!decode_utf8(text, i, cp)) {
      // Steps one byte only, so a valid sequence right after a bad byte still decodes.
      out.push_back(text[i++]);
      continue;
    }
    if (cp < 0x80) {
      out.push_back(text::ascii_lower(static_cast<char>(cp)));
      continue;
    }
    // If the locale could not be made, characters beyond ASCII keep their case.
    if (utf8) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    encode_utf8(cp, out);
  }
  return out;
}

}  // namespace pelko::audio
