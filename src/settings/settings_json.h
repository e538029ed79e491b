#pragma once
// The JSON forms of the settings record: an indented text for files, a compact text
// for replies, and two readers (JSON text; a command's parsed argument) with the
// same rules and messages.
#include "src/command/invocation.h"
#include "src/settings/json_text.h"
#include "src/settings/settings.h"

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
std::expected<Settings, std::string> read_settings(const JsonNode& node);

// The record that argument `key` of the invocation holds, or the refusal
// "invalid args `{key}` for command `{command}`: {reason}".
std::expected<Settings, std::string> settings_arg(const command::Invocation& inv, std::string_view key);

// A record as its compact text, an error as the command's error.
void respond_settings(command::Invocation& inv, std::expected<Settings, std::string> result);

}  // namespace pelko::settings
