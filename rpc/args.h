#pragma once
// Argument readers. Each returns the value or the refusal text
// "invalid args `{key}` for command `{command}`: {cause}" that the command replies.
#include "base/invocation.h"
#include "base/json_read.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pelko::rpc {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause);

using json::invalid_type;
using json::invalid_value;
using json::json_number_to_f32;
using json::json_to_u32;
using json::unexpected_text;

// The argument's value, or the refusal for a missing key or a bytes payload.
std::expected<const json::Json*, std::string> find_invoke_arg(const invocation::Invocation& inv, std::string_view key);

std::expected<std::string, std::string> string_arg(const invocation::Invocation& inv, std::string_view key);
std::expected<std::uint32_t, std::string> u32_arg(const invocation::Invocation& inv, std::string_view key);
std::expected<bool, std::string> bool_arg(const invocation::Invocation& inv, std::string_view key);
std::expected<float, std::string> parse_volume_argument(const invocation::Invocation& inv, std::string_view key);

}  // namespace pelko::rpc
