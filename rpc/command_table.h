#pragma once
// The command table and the dispatcher.
//
// A synchronous body runs on the main thread and must respond before it returns.
// A task body runs on a task-runtime thread (it may block on a dialog) and must
// respond before it returns; it reads its own arguments.
#include "base/invocation.h"
#include "base/thread.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace pelko::rpc {

enum class CommandKind { Sync, Task };
using CommandBody = std::function<void(invocation::Invocation&)>;

struct CommandEntry {
  CommandKind kind = CommandKind::Sync;
  CommandBody body;
};

class CommandTable {
 public:
  // A name added twice keeps its first body; the repeat is recorded, not applied.
  void add(std::string name, CommandKind kind, CommandBody body);
  const CommandEntry* find(const std::string& name) const;
  std::vector<std::string> names() const;
  const std::vector<std::string>& repeated_names() const { return repeated_; }

 private:
  std::map<std::string, CommandEntry, std::less<>> entries_;
  std::vector<std::string> repeated_;
};

using thread::TaskPool;

inline constexpr int kTaskWorkers = 4;

// Matches the name exactly. Unknown: the invocation is released unanswered and
// false is returned (the bridge then replies "Command {} not found"). A body that
// throws is answered with "command {name} failed: {what}" and logged. Task bodies run
// on `pool`.
bool dispatch_command(const CommandTable& table, TaskPool& pool, invocation::Invocation inv);

}  // namespace pelko::rpc
