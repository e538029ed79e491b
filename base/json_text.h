#pragma once
// A strict reader of JSON text (RFC 8259) into a tree that keeps what the record
// readers need and nlohmann's parser drops: repeated keys in their order, the
// integer/float distinction of each number token, and where each value begins.
// A leading byte-order mark is refused, as is anything but white space after the
// document. Messages end with " at line {} column {}".
#include "base/json.h"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::json {

struct TextPosition {
  std::size_t line = 0;  // 1-based; 0 when the value did not come from text
  std::size_t column = 0;
};

std::string at_position(std::string message, TextPosition pos);

struct JsonNode {
  enum class Shape { Scalar, Array, Object };
  Shape shape = Shape::Scalar;
  // Scalars: null, boolean, number_unsigned (non-negative integer tokens),
  // number_integer (negative ones), number_float (fraction, exponent, or out of
  // the 64-bit integer ranges) or string.
  json::Json scalar;
  std::vector<JsonNode> items;              // Array elements
  std::vector<std::string> keys;            // Object members, in text order,
  std::vector<TextPosition> key_positions;  // repeats included
  std::vector<JsonNode> values;
  TextPosition begin;  // first character of the value
  TextPosition end;    // the closing bracket of an array or object
};

std::expected<JsonNode, std::string> parse_json_text(std::string_view text);

}  // namespace pelko::json
