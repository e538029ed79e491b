/*
 * Turns a body's result into its reply, with success as compact JSON and failure as plain text.
 * The typed functions write their value and pass it down to respond_invoke, while their errors go
 * out through respond_error. Each call sends one reply, so a body calls one of them once and then
 * returns.
 */
#include "rpc/respond.h"

namespace pelko::rpc {

json::Json error_text_to_json(std::string text) { return json::Json(std::move(text)); }

json::Json text_or_null(const std::optional<std::string>& text) {
  return text ? json::Json(*text) : json::Json(nullptr);
}

// The success text must already be JSON, since it is sent as it is.
void respond_invoke(invocation::Invocation& inv, std::expected<std::string, std::string> compact_json) {
  if (compact_json)
    inv.responder.respond({true, std::move(*compact_json)});
  else
    inv.responder.respond({false, std::move(compact_json.error())});
}

void respond_json(invocation::Invocation& inv, std::expected<json::Json, std::string> value) {
  if (value)
    respond_invoke(inv, json::to_compact(*value));
  else
    respond_error(inv, std::move(value.error()));
}

void respond_unit(invocation::Invocation& inv, std::expected<void, std::string> result) {
  if (result)
    respond_invoke(inv, std::string("null"));
  else
    respond_error(inv, std::move(result.error()));
}

void respond_bool(invocation::Invocation& inv, std::expected<bool, std::string> result) {
  if (result)
    respond_invoke(inv, std::string(*result ? "true" : "false"));
  else
    respond_error(inv, std::move(result.error()));
}

// Goes through JSON so that the text is quoted and escaped: a"b is sent as "a\"b". The error text
// is sent raw.
void respond_string(invocation::Invocation& inv, std::expected<std::string, std::string> result) {
  if (result)
    respond_json(inv, json::Json(std::move(*result)));
  else
    respond_error(inv, std::move(result.error()));
}

void respond_error(invocation::Invocation& inv, std::string text) { inv.responder.respond({false, std::move(text)}); }

}  // namespace pelko::rpc
