#pragma once
// Reply forms. Success values are compact JSON; errors are one-line texts.
#include "base/invocation.h"

#include <expected>
#include <optional>
#include <string>

namespace pelko::command {

Json error_text_to_json(std::string text);
// The text, or null when there is none.
Json text_or_null(const std::optional<std::string>& text);

void respond_invoke(Invocation& inv, std::expected<std::string, std::string> compact_json);
void respond_json(Invocation& inv, std::expected<Json, std::string> value);
void respond_unit(Invocation& inv, std::expected<void, std::string> result);
void respond_bool(Invocation& inv, std::expected<bool, std::string> result);
void respond_string(Invocation& inv, std::expected<std::string, std::string> result);
void respond_error(Invocation& inv, std::string text);

}  // namespace pelko::command
