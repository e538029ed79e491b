/*
 * Maps command names to bodies and runs the body an invocation names, inline for a synchronous
 * command or on the pool for a task. Both routes pass through run_body, so a throw ends in a
 * logged error reply on either thread. The map has no lock, so commands are to be added before
 * dispatch begins.
 */
#include "rpc/command_table.h"

#include "base/log.h"

#include <fmt/format.h>

namespace pelko::rpc {

void CommandTable::add(std::string name, CommandKind kind, CommandBody body) {
  if (entries_.contains(name)) {
    repeated_.push_back(std::move(name));
    return;
  }
  entries_.emplace(std::move(name), CommandEntry{kind, std::move(body)});
}

const CommandEntry* CommandTable::find(const std::string& name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

// In the map's sorted order, not the order of adding.
std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : entries_) out.push_back(name);
  return out;
}

namespace {

// The barrier of every command body: a throw becomes the call's error reply.
void run_body(const CommandBody& body, invocation::Invocation& inv) {
  std::string failure;
  try {
    body(inv);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  log::error(log::kTarget, "command {} threw: {}", inv.command, failure);
  inv.responder.respond({false, fmt::format("command {} failed: {}", inv.command, failure)});
}

}  // namespace

bool dispatch_command(const CommandTable& table, TaskPool& pool, invocation::Invocation inv) {
  const CommandEntry* entry = table.find(inv.command);
  if (!entry) return false;
  if (entry->kind == CommandKind::Sync) {
    run_body(entry->body, inv);
    return true;
  }
  // The task outlives this call, so it owns a copy of the body and shares the invocation; the
  // shared pointer also keeps the lambda copyable.
  auto shared = std::make_shared<invocation::Invocation>(std::move(inv));
  pool.post([body = entry->body, shared] { run_body(body, *shared); });
  return true;
}

}  // namespace pelko::rpc
