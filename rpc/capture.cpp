/*
 * Answers capture_targets by asking the capture engine for its targets and writing them out as
 * JSON text by hand, which fixes the key order. Strings go through write_json_string for quoting
 * and escaping, while numbers and booleans are formatted directly.
 */
#include "rpc/capture.h"

#include "base/json.h"
#include "rpc/capture_errors.h"
#include "rpc/respond.h"

#include <fmt/format.h>

namespace pelko::rpc {

std::string capture_targets_json(const std::vector<capture::CaptureTarget>& targets) {
  std::string out = "[";
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& t = targets[i];
    // No comma before the first entry, so an empty list gives "[]".
    if (i) out += ',';
    out += "{\"id\":";
    json::write_json_string(out, t.id);
    out += t.kind == capture::ItemKind::Monitor ? ",\"kind\":\"display\"" : ",\"kind\":\"window\"";
    out += ",\"name\":";
    json::write_json_string(out, t.name);
    out += ",\"detail\":";
    json::write_json_string(out, t.detail);
    out += fmt::format(",\"width\":{},\"height\":{},\"refreshHz\":", t.width, t.height);
    // An unknown refresh rate is written as null, so the key is present either way.
    out += t.refresh_hz ? std::to_string(*t.refresh_hz) : "null";
    // fmt prints bools as true and false, as JSON needs, and the last doubled brace closes the
    // object.
    out += fmt::format(",\"primary\":{},\"foreground\":{}}}", t.primary, t.foreground);
  }
  out += ']';
  return out;
}

void register_capture_commands(CommandTable& table) {
  table.add("capture_targets", CommandKind::Sync, [](invocation::Invocation& inv) {
    auto targets = capture::capture_targets();
    if (!targets) return respond_error(inv, capture_targets_error_message(targets.error()));
    respond_invoke(inv, capture_targets_json(*targets));
  });
}

}  // namespace pelko::rpc
