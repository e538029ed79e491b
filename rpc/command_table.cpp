#include "rpc/command_table.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace pelko::command {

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

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : entries_) out.push_back(name);
  return out;
}

bool dispatch_command(const CommandTable& table, Invocation inv) {
  const CommandEntry* entry = table.find(inv.command);
  if (!entry) return false;
  if (entry->kind == CommandKind::Sync) {
    entry->body(inv);
    return true;
  }
  auto shared = std::make_shared<Invocation>(std::move(inv));
  spawn_task([body = entry->body, shared] { body(*shared); });
  return true;
}

namespace {

// A small pool that grows when every worker is busy: dialog tasks block for as long
// as the user keeps a dialog open, and a waiting task must never wait for another.
class TaskRuntime {
 public:
  void spawn(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(work));
    if (queue_.size() > static_cast<std::size_t>(idle_)) {
      std::thread([this] { run(); }).detach();  // lives until process exit
    } else {
      cv_.notify_one();
    }
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "task");
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  int idle_ = 0;
};

}  // namespace

void spawn_task(std::function<void()> work) {
  static TaskRuntime* runtime = new TaskRuntime();  // never destroyed: its threads outlive main
  runtime->spawn(std::move(work));
}

}  // namespace pelko::command
