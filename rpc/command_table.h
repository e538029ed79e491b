#pragma once
// The command table and the dispatcher.
//
// A synchronous body runs on the main thread and must respond before it returns.
// A task body runs on a task-runtime thread (it may block on a dialog) and must
// respond before it returns; it reads its own arguments.
#include "base/invocation.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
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

// A fixed number of named worker threads; work beyond them waits in order. A task
// that blocks (a dialog) holds its worker, so tasks never wait for one another.
// The destructor drops what has not started and joins the workers.
class TaskPool {
 public:
  TaskPool(int workers, std::string name);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  void post(std::function<void()> work);

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

inline constexpr int kTaskWorkers = 4;

// Matches the name exactly. Unknown: the invocation is released unanswered and
// false is returned (the bridge then replies "Command {} not found"). A body that
// throws is answered with "command {name} failed: {what}" and logged. Task bodies run
// on `pool`.
bool dispatch_command(const CommandTable& table, TaskPool& pool, Invocation inv);

}  // namespace pelko::command
