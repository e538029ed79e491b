#include "rpc/respond.h"

namespace pelko::command {

Json error_text_to_json(std::string text) { return Json(std::move(text)); }

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

void respond_invoke(Invocation& inv, std::expected<std::string, std::string> compact_json) {
  if (compact_json)
    inv.responder.respond({true, std::move(*compact_json)});
  else
    inv.responder.respond({false, std::move(compact_json.error())});
}

void respond_json(Invocation& inv, std::expected<Json, std::string> value) {
  if (value)
    respond_invoke(inv, json::to_compact(*value));
  else
    respond_error(inv, std::move(value.error()));
}

void respond_unit(Invocation& inv, std::expected<void, std::string> result) {
  if (result)
    respond_invoke(inv, std::string("null"));
  else
    respond_error(inv, std::move(result.error()));
}

void respond_bool(Invocation& inv, std::expected<bool, std::string> result) {
  if (result)
    respond_invoke(inv, std::string(*result ? "true" : "false"));
  else
    respond_error(inv, std::move(result.error()));
}

void respond_string(Invocation& inv, std::expected<std::string, std::string> result) {
  if (result)
    respond_json(inv, Json(std::move(*result)));
  else
    respond_error(inv, std::move(result.error()));
}

void respond_error(Invocation& inv, std::string text) { inv.responder.respond({false, std::move(text)}); }

}  // namespace pelko::command
