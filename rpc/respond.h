#pragma once
// Reply forms. Success values are compact JSON; errors are one-line texts.
#include "base/invocation.h"

#include <expected>
#include <optional>
#include <string>

namespace pelko::rpc {

json::Json error_text_to_json(std::string text);
// The text, or null when there is none.
json::Json text_or_null(const std::optional<std::string>& text);

void respond_invoke(invocation::Invocation& inv, std::expected<std::string, std::string> compact_json);
void respond_json(invocation::Invocation& inv, std::expected<json::Json, std::string> value);
void respond_unit(invocation::Invocation& inv, std::expected<void, std::string> result);
void respond_bool(invocation::Invocation& inv, std::expected<bool, std::string> result);
void respond_string(invocation::Invocation& inv, std::expected<std::string, std::string> result);
void respond_error(invocation::Invocation& inv, std::string text);

}  // namespace pelko::rpc
