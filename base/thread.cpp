#include "base/thread.h"

#include "base/log.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace pelko::thread {

namespace {

// Static initialisation runs on the thread that later enters main.
const std::thread::id main_thread_id = std::this_thread::get_id();

}  // namespace

std::optional<RunTimes> current_run_times() {
  std::FILE* file = std::fopen("/proc/thread-self/schedstat", "re");
  if (file == nullptr) return std::nullopt;
  unsigned long long running = 0, waiting = 0;
  const bool read = std::fscanf(file, "%llu %llu", &running, &waiting) == 2;
  std::fclose(file);
  if (!read) return std::nullopt;
  return RunTimes{static_cast<double>(running) / 1e9, static_cast<double>(waiting) / 1e9};
}

namespace {

// The kernel's sched_attr as of its first version with utilization hints (56 bytes).
struct SchedAttr {
  std::uint32_t size = sizeof(SchedAttr);
  std::uint32_t policy = 0;
  std::uint64_t flags = 0;
  std::int32_t nice = 0;
  std::uint32_t priority = 0;
  std::uint64_t runtime = 0;
  std::uint64_t deadline = 0;
  std::uint64_t period = 0;
  std::uint32_t util_min = 0;
  std::uint32_t util_max = 0;
};
static_assert(sizeof(SchedAttr) == 56);

constexpr std::uint64_t kResetOnFork = 0x01;

}  // namespace

bool request_slice(std::chrono::microseconds slice) {
  SchedAttr attr;
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return false;
  if (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH) return false;
  // Policy and nice as they are; the slice is this thread's alone.
  attr.size = sizeof attr;
  attr.flags = kResetOnFork;
  attr.priority = 0;
  attr.runtime = static_cast<std::uint64_t>(std::chrono::nanoseconds(slice).count());
  attr.deadline = 0;
  attr.period = 0;
  return ::syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}

void set_current_name(std::string_view name) {
  constexpr std::size_t kMax = 15;
  std::string cut(name.substr(0, kMax));
  // Do not split a UTF-8 sequence: drop continuation bytes and their lead.
  if (name.size() > kMax) {
    std::size_t end = cut.size();
    while (end > 0 && (static_cast<unsigned char>(cut[end - 1]) & 0xC0) == 0x80) --end;
    if (end > 0 && static_cast<unsigned char>(cut[end - 1]) >= 0xC0) {
      unsigned char lead = static_cast<unsigned char>(cut[end - 1]);
      std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (cut.size() - (end - 1) < need) cut.resize(end - 1);
    }
  }
  pthread_setname_np(pthread_self(), cut.c_str());
}

TaskPool::TaskPool(int workers, std::string name) {
  for (int i = 0; i < workers; ++i) {
    try {
      workers_.emplace_back(name, [this] { run(); });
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

bool is_main_thread() { return std::this_thread::get_id() == main_thread_id; }

void assert_main_thread(std::source_location where) {
  if (is_main_thread()) return;
  log::error(log::kTarget, "{} ran off the main thread ({}:{})", where.function_name(), where.file_name(),
             where.line());
  std::abort();
}

}  // namespace pelko::thread
