#pragma once
// JSON text forms shared by every reply and file of the program.
//
// nlohmann::ordered_json holds the values (keys in insertion order); these writers
// produce the program's own text forms: shortest round-trip floats in a fixed
// layout, only '"', '\\' and control characters escaped, compact for replies and
// two-space indentation for files (no line break after the final brace).
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace pelko::json {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects taken from outside (the page, files):
// the writers, copies and comparisons recurse once per level.
inline constexpr int kMaxDepth = 128;

enum class TextRefusal { NotJson, TooDeep };

// JSON text from outside. Nesting beyond kMaxDepth is refused while parsing (the
// parser itself does not recurse), so no deep value is ever built.
std::expected<Json, TextRefusal> parse_bounded(std::string_view text);

// Appends `text` as a quoted JSON string.
void write_json_string(std::string& out, std::string_view text);

// Shortest decimal that reads back as the same float, in the program's layout
// (1.0, 0.05, 1e-7, 3e+38, -0.0). Not-finite values give "null".
std::string f32_to_json(float value);
std::string f64_to_json(double value);

// A JSON number node for a 32-bit float that the writers print with the float's
// own shortest digits (0.1f prints as 0.1, not 0.10000000149011612).
Json f32_value(float value);

std::string to_compact(const Json& value);
std::string to_pretty(const Json& value);

// Incremental writers for hand-built compact objects.
void write_string_field(std::string& out, bool& first, std::string_view key, std::string_view value);
void write_u32_field(std::string& out, bool& first, std::string_view key, std::uint32_t value);
void write_bool_field(std::string& out, bool& first, std::string_view key, bool value);
void write_f32_field(std::string& out, bool& first, std::string_view key, float value);

}  // namespace pelko::json
