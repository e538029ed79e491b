/*
 * Reads JSON text by recursive descent into a JsonNode tree, in a single pass. document() takes
 * one value with white space around it; value() chooses by the first character between the scalar
 * readers and array() or object(), which call it again one level deeper. They all move one shared
 * cursor, and the line count kept beside it gives the positions in nodes and messages. The first
 * failure is passed up through the callers, so no partial tree is returned.
 */
#include "base/json_text.h"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <stdlib.h>
#include <cstdint>
#include <limits>

namespace pelko::json {

std::string at_position(std::string message, TextPosition pos) {
  if (pos.line == 0) return message;
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

namespace {

// Deep nesting would otherwise exhaust the stack on a hostile file.
constexpr int kMaxDepth = json::kMaxDepth;

// A token reader starts with the cursor on the token's first character and, on success, leaves it
// just behind the last. peek() and advance() do not check for the end, so at_end() has to be ruled
// out before them. The text is viewed, not copied, and must stay alive while the parser runs.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<JsonNode, std::string> document() {
    skip_ws();
    auto node = value(0);
    if (!node) return node;
    skip_ws();
    if (pos_ < text_.size()) return fail("trailing characters");
    return node;
  }

 private:
  using Result = std::expected<JsonNode, std::string>;

  // Columns count bytes from 1, so a two-byte UTF-8 character moves the column by two.
  TextPosition here() const { return {line_, pos_ - line_start_ + 1}; }
  std::unexpected<std::string> fail(std::string_view what) const {
    return std::unexpected(at_position(std::string(what), here()));
  }
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  // Keeps the line count right, so white space has to be skipped through here; a bare ++pos_ over
  // a line break would leave later positions on the old line.
  void advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      line_start_ = pos_ + 1;
    }
    ++pos_;
  }
  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }
  // Moves the cursor on a full match alone, so value() can try one word after another. What
  // follows the word is left to the caller: "truex" ends as "trailing characters".
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Result value(int depth) {
    if (at_end()) return fail("EOF while parsing a value");
    JsonNode node;
    node.begin = here();
    const char c = peek();
    if (c == '{' || c == '[') {
      // The outermost bracket has depth 0, so 128 nested brackets pass and the next is refused
      // before the stack grows further.
      if (depth >= kMaxDepth) return fail("recursion limit exceeded");
      return c == '{' ? object(std::move(node), depth) : array(std::move(node), depth);
    }
    if (c == '"') {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      node.scalar = std::move(*s);
      return node;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      auto n = number();
      if (!n) return std::unexpected(n.error());
      node.scalar = std::move(*n);
      return node;
    }
    if (literal("true")) {
      node.scalar = true;
    } else if (literal("false")) {
      node.scalar = false;
    } else if (literal("null")) {
      node.scalar = nullptr;
    } else {
      return fail("expected value");
    }
    return node;
  }

  Result array(JsonNode node, int depth) {
    node.shape = JsonNode::Shape::Array;
    advance();  // [
    skip_ws();
    // The empty array is settled before the loop, so a ']' met at the top of the loop can only
    // follow a comma.
    if (!at_end() && peek() == ']') {
      node.end = here();
      advance();
      return node;
    }
    for (;;) {
      skip_ws();
      if (!at_end() && peek() == ']') return fail("trailing comma");
      // Text that ends after '[' or a comma is reported from value(), as "EOF while parsing a
      // value".
      auto item = value(depth + 1);
      if (!item) return item;
      node.items.push_back(std::move(*item));
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      if (peek() == ',') {
        advance();
        continue;
      }
      if (peek() != ']') return fail("expected `,` or `]`");
      node.end = here();
      advance();
      return node;
    }
  }

  Result object(JsonNode node, int depth) {
    node.shape = JsonNode::Shape::Object;
    advance();  // {
    skip_ws();
    if (!at_end() && peek() == '}') {
      node.end = here();
      advance();
      return node;
    }
    for (;;) {
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() == '}') return fail("trailing comma");
      if (peek() != '"') return fail("key must be a string");
      const TextPosition key_at = here();
      auto key = string();
      if (!key) return std::unexpected(key.error());
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != ':') return fail("expected `:`");
      advance();
      skip_ws();
      auto member = value(depth + 1);
      if (!member) return member;
      // The three vectors grow together, once the value has been read, so one index finds a
      // member's key, position and value. Repeated keys are kept as separate members.
      node.keys.push_back(std::move(*key));
      node.key_positions.push_back(key_at);
      node.values.push_back(std::move(*member));
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() == ',') {
        advance();
        continue;
      }
      if (peek() != '}') return fail("expected `,` or `}`");
      node.end = here();
      advance();
      return node;
    }
  }

  // Reads four hex digits, high digit first: "00e9" gives 0xE9.
  std::expected<unsigned, std::string> hex4() {
    // pos_ never exceeds the size, so the unsigned subtraction cannot wrap. Moving to the end
    // makes the message point there.
    if (text_.size() - pos_ < 4) {
      pos_ = text_.size();
      return fail("EOF while parsing a string");
    }
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = peek();
      v <<= 4;
      if (h >= '0' && h <= '9')
        v |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f')
        v |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        v |= static_cast<unsigned>(h - 'A' + 10);
      else
        return fail("invalid escape");
      ++pos_;
    }
    return v;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    char buf[U8_MAX_LENGTH];
    std::int32_t n = 0;
    // The macro checks neither the buffer nor the code point. U8_MAX_LENGTH bytes hold any encoded
    // character, and string() has already turned lone surrogates away.
    U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(cp));
    out.append(buf, static_cast<std::size_t>(n));
  }

  // The text itself has been checked to be UTF-8 by whoever read the file.
  std::expected<std::string, std::string> string() {
    advance();  // opening quote
    std::string out;
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string");
      // Where char is signed, bytes from 0x80 up would be negative and fall under the control
      // character test below; unsigned keeps UTF-8 sequences intact.
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return out;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) return fail("EOF while parsing a string");
      const char e = peek();
      ++pos_;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto hi = hex4();
          if (!hi) return std::unexpected(hi.error());
          std::uint32_t cp = *hi;
          // A low surrogate means something only after a high one, so it is refused in first
          // place.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") return fail("unexpected end of hex escape");
            pos_ += 2;
            auto lo = hex4();
            if (!lo) return std::unexpected(lo.error());
            if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape");
      }
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  std::expected<json::Json, std::string> number() {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end() || !is_digit(peek())) return fail("invalid number");
    // A leading zero has to stand alone: 0 and 0.5 pass, 01 does not.
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && is_digit(peek())) return fail("invalid number");
    } else {
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (at_end() || !is_digit(peek())) return fail("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !is_digit(peek())) return fail("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    // Integers that overflow 64 bits fall through to the double below: 18446744073709551615 stays
    // unsigned, 18446744073709551616 becomes a float.
    if (!is_float) {
      if (!negative) {
        std::uint64_t u = 0;
        if (std::from_chars(first, last, u).ec == std::errc()) return json::Json(u);
      } else {
        std::int64_t i = 0;
        // "-0" is no integer of either sign: it reads as the float -0.0.
        if (std::from_chars(first, last, i).ec == std::errc() && i != 0) return json::Json(i);
      }
    }
    double d = 0;
    auto res = std::from_chars(first, last, d);
    if (res.ec == std::errc::result_out_of_range) {
      // from_chars leaves the value unset; strtod gives the overflow's infinity or
      // the underflow's nearest double (in the C locale: GTK sets the user's).
      static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
      // strtod_l needs a terminated string, which a view does not promise, hence the copy. 1e400
      // gives infinity and is refused; 1e-400 gives 0 and is accepted.
      d = ::strtod_l(std::string(first, last).c_str(), nullptr, c_locale);
      if (std::isinf(d)) return fail("number out of range");
    } else if (res.ec != std::errc()) {
      return fail("invalid number");
    }
    return json::Json(d);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  // Offset of the current line's first byte. In "[\n1" the 1 is at offset 2, which is also the
  // line start, so its column is 1.
  std::size_t line_start_ = 0;
};

}  // namespace

std::expected<JsonNode, std::string> parse_json_text(std::string_view text) { return Parser(text).document(); }

}  // namespace pelko::json
