/*
 * Checks event names against the accepted characters and sends events without data, turning a
 * failed send into a logged warning.
 */
#include "base/host_api.h"

#include "base/log.h"

namespace pelko::host_api {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

void emit_null_event(const AppHandle& app, std::string_view name) {
  // Without an emitter the event is dropped silently.
  if (!app.events) return;
  if (auto sent = app.events->emit(name, nullptr); !sent)
    log::warn(log::kTarget, "event {} not sent: {}", name, sent.error());
}

}  // namespace pelko::host_api
