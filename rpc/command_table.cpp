#include "rpc/command_table.h"

#include "base/log.h"

#include <fmt/format.h>
#include <pthread.h>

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

namespace {

// The barrier of every command body: a throw becomes the call's error reply.
void run_body(const CommandBody& body, Invocation& inv) {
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

bool dispatch_command(const CommandTable& table, TaskPool& pool, Invocation inv) {
  const CommandEntry* entry = table.find(inv.command);
  if (!entry) return false;
  if (entry->kind == CommandKind::Sync) {
    run_body(entry->body, inv);
    return true;
  }
  auto shared = std::make_shared<Invocation>(std::move(inv));
  pool.post([body = entry->body, shared] { run_body(body, *shared); });
  return true;
}

TaskPool::TaskPool(int workers, std::string name) {
  for (int i = 0; i < workers; ++i) {
    try {
      workers_.emplace_back([this, name] {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        run();
      });
    } catch (const std::system_error& e) {
      // Fewer workers still serve every call, only later.
      log::error(log::kTarget, "task worker {} could not start: {}", i, e.what());
    }
  }
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
}

void TaskPool::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (!workers_.empty() && !stopping_) {
      queue_.push_back(std::move(work));
      cv_.notify_one();
      return;
    }
  }
  // No worker to run it: dropping it releases its invocation, which answers.
  log::error(log::kTarget, "a task was refused: the task pool has no workers");
}

void TaskPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;  // queued work is dropped: its invocations answer as they are released
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      work();
    } catch (...) {
      log::error(log::kTarget, "a task threw past its barrier");
    }
    work = nullptr;
    lock.lock();
  }
}

}  // namespace pelko::command
