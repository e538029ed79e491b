#pragma once
// Calls commands the way the bridge does and captures the one reply.
#include "rpc/command_table.h"

#include <memory>
#include <optional>
#include <string>

namespace pelko::fakes {

struct CapturedReply {
  std::shared_ptr<std::optional<invocation::Reply>> slot = std::make_shared<std::optional<invocation::Reply>>();
  bool answered() const { return slot->has_value(); }
  bool ok() const { return slot->has_value() && (*slot)->ok; }
  // Compact JSON text on success, the message on failure.
  const std::string& body() const { return (*slot)->body; }
};

inline invocation::Invocation make_invocation(std::string name, json::Json args, CapturedReply& reply,
                                              host_api::AppHandle app = {}) {
  invocation::Invocation inv;
  inv.command = std::move(name);
  inv.args = std::move(args);
  inv.app = app;
  auto slot = reply.slot;
  inv.responder = invocation::Responder([slot](invocation::Reply r) { *slot = std::move(r); });
  return inv;
}

// Runs a synchronous command body directly (task commands too: on this thread).
inline CapturedReply call(const rpc::CommandTable& table, std::string name, json::Json args = json::Json::object(),
                          host_api::AppHandle app = {}) {
  CapturedReply reply;
  auto inv = make_invocation(name, std::move(args), reply, app);
  if (const auto* entry = table.find(name)) entry->body(inv);
  return reply;
}

}  // namespace pelko::fakes
