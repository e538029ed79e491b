#pragma once
// Typed reads of parsed JSON values, with the messages every reader of the program
// gives: "invalid type: {found}, expected {what}" and "invalid value: …".
#include "base/json.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pelko::json {

// What a JSON value is, as the readers' messages name it: "null", "boolean `true`",
// "integer `-1`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected_text(const Json& value);
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);

// Any JSON number to the nearest float (beyond range: an infinity of its sign);
// otherwise "invalid type: {}, expected f32".
std::expected<float, std::string> json_number_to_f32(const Json& value);
// Integers 0..4294967295 written without fraction; otherwise the reader's message.
std::expected<std::uint32_t, std::string> json_to_u32(const Json& value);

}  // namespace pelko::json
