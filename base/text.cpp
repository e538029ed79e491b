/*
 * Walks UTF-8 text with ICU's macros to validate, repair, trim and filter it, and handles ASCII
 * case and quoting byte by byte. The Unicode functions share one pattern: an int32_t offset
 * advances by a whole sequence, and the bytes between the old and new offsets are kept, replaced
 * or dropped. Ill-formed input never stops them with an error; each function decides what it turns
 * into.
 */
#include "base/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace pelko::text {

namespace {

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// ICU's offsets are int32_t; texts here are settings values, far below 2 GiB.
std::int32_t length_of(std::string_view s) { return static_cast<std::int32_t>(s.size()); }

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* s = bytes_of(text);
  const std::int32_t n = length_of(text);
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    // U8_NEXT advances i past the sequence and sets c negative when it is ill-formed. Empty text
    // skips the loop and counts as valid.
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  const auto* s = bytes_of(text);
  const std::int32_t n = length_of(text);
  std::string out;
  out.reserve(text.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT_OR_FFFD(s, i, n, c);
    // The macro reports U+FFFD both for ill-formed input and for a real U+FFFD, so the source
    // bytes tell them apart. For example, a lone FF byte has length 1 and grows to three bytes.
    if (c == 0xFFFD && !(i - start == 3 && s[start] == 0xEF && s[start + 1] == 0xBF && s[start + 2] == 0xBD)) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

// The result is a view into the caller's bytes and must not outlive them. An ill-formed sequence
// counts as text and stops the trimming.
std::string_view trim_unicode_whitespace(std::string_view text) {
  const auto* s = bytes_of(text);
  std::int32_t begin = 0;
  std::int32_t end = length_of(text);
  while (begin < end) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, end, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin = next;
  }
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    // With begin as the lower limit, the backward step cannot re-enter the stripped prefix; text
    // of white space alone has already ended with begin equal to end.
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string keep_alphanumeric_and_spaces(std::string_view text, char replacement) {
  const auto* s = bytes_of(text);
  const std::int32_t n = length_of(text);
  std::string out;
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    bool keep = c == ' ';
    // Negative c (ill-formed) and NUL fail this test and are replaced. One replacement stands for
    // a whole sequence, so a three-byte dash becomes a single char.
    if (c > 0 && !keep) {
      const auto type = u_charType(c);
      keep = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
             type == U_OTHER_NUMBER;
    }
    if (keep)
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    else
      out.push_back(replacement);
  }
  return out;
}

// Comparing ranges keeps the locale out of it, and bytes from 0x80 up pass unchanged, so UTF-8
// sequences stay whole.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

void append_quoted(std::string& out, std::string_view text, Quoting quoting) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Unsigned, so that bytes from 0x80 up do not compare as below 0x20. The `continue` in each case
  // moves on to the next byte, past the chain after the switch.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (quoting == Quoting::Json && c == '\b') {
      out += "\\b";
    } else if (quoting == Quoting::Json && c == '\f') {
      out += "\\f";
    } else if (quoting == Quoting::Json && c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else if (quoting == Quoting::Debug && (c < 0x20 || c == 0x7F)) {
      out += "\\u{";
      if (c >= 0x10) out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      out.push_back('}');
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

std::string quoted(std::string_view text, Quoting quoting) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text, quoting);
  return out;
}

}  // namespace pelko::text
