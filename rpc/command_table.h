#pragma once
// The command table and the dispatcher.
//
// A synchronous body runs on the main thread and must respond before it returns.
// A task body runs on a task-runtime thread (it may block on a dialog) and must
// respond before it returns; it reads its own arguments.
#include "base/invocation.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace pelko::command {

enum class CommandKind { Sync, Task };
using CommandBody = std::function<void(Invocation&)>;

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

// Matches the name exactly. Unknown: the invocation is released unanswered and
// false is returned (the bridge then replies "Command {} not found").
bool dispatch_command(const CommandTable& table, Invocation inv);

// Runs `work` on the task runtime (created on first use; its threads live until exit).
void spawn_task(std::function<void()> work);

}  // namespace pelko::command
