#pragma once
// Argument readers. Each returns the value or the refusal text
// "invalid args `{key}` for command `{command}`: {cause}" that the command replies.
#include "src/command/invocation.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pelko::command {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause);

// What a JSON value is, as the readers' messages name it: "null", "boolean `true`",
// "integer `-1`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected_text(const Json& value);
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);

// The argument's value, or the refusal for a missing key or a bytes payload.
std::expected<const Json*, std::string> find_invoke_arg(const Invocation& inv, std::string_view key);

std::expected<std::string, std::string> string_arg(const Invocation& inv, std::string_view key);
std::expected<std::uint32_t, std::string> u32_arg(const Invocation& inv, std::string_view key);
std::expected<bool, std::string> bool_arg(const Invocation& inv, std::string_view key);
std::expected<float, std::string> parse_volume_argument(const Invocation& inv, std::string_view key);

// Any JSON number to the nearest float (beyond range: an infinity of its sign);
// otherwise "invalid type: {}, expected f32".
std::expected<float, std::string> json_number_to_f32(const Json& value);
// Integers 0..4294967295 written without fraction; otherwise the reader's message.
std::expected<std::uint32_t, std::string> json_to_u32(const Json& value);

}  // namespace pelko::command
