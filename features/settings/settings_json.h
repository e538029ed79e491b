#pragma once
// The JSON forms of the settings record: an indented text for files, a compact text
// for replies, and two readers (JSON text; a command's parsed argument) with the
// same rules and messages.
#include "base/json.h"
#include "base/json_text.h"
#include "features/settings/settings.h"

#include <expected>
#include <string>
#include <string_view>

namespace pelko::settings {

// The record as a JSON node, keys in declaration order and `volume` printing with
// the float's own digits; documents that hold a record nest this node.
json::Json settings_to_json(const Settings& settings);
std::string serialize_settings(const Settings& settings);         // compact
std::string serialize_settings_pretty(const Settings& settings);  // indented, a document of its own

// A whole document holding one record (only white space after it).
std::expected<Settings, std::string> parse_settings(std::string_view text);
// A record inside a larger document.
std::expected<Settings, std::string> read_settings(const json::JsonNode& node);

// A parsed value (a command argument) read with the same rules as the text.
std::expected<Settings, std::string> read_settings_value(const json::Json& value);

}  // namespace pelko::settings
