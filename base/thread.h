#pragma once
// Threads: one named joinable thread, a pool of named workers, and the main-thread check.
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <source_location>
#include <stop_token>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pelko::thread {

// Names the calling thread. The kernel keeps 15 bytes: a longer name is cut at a
// UTF-8 character boundary.
void set_current_name(std::string_view name);

// The calling thread's seconds on a CPU and waiting in the run queue for one, as the
// kernel counts them (schedstat); none where it does not.
struct RunTimes {
  double running = 0;
  double waiting = 0;
};
std::optional<RunTimes> current_run_times();

// Asks for a time slice of `slice` (the kernel keeps it within 0.1-100 ms) for the calling
// thread, keeping its policy and nice value; threads it starts later get the default. A
// thread with a shorter slice than the others on its core gets it sooner when it wakes.
// Kernels before 6.12 take the call and keep their own slice. False for a thread that is
// neither SCHED_OTHER nor SCHED_BATCH (left as it is), or where the call was refused (no
// such call, a sandbox).
bool request_slice(std::chrono::microseconds slice);

// A std::jthread that names itself before its body runs; the body may take the stop
// token. Dropping or reassigning it requests the stop and joins it, so its owner is
// the one that joins. A body that watches its own flag is told before the drop.
class NamedThread {
 public:
  NamedThread() = default;
  // Throws std::system_error when no thread can be made; `body` is then released here.
  template <class Body>
  requires std::invocable<Body&, std::stop_token> || std::invocable<Body&> NamedThread(std::string name, Body body)
      : thread_([name = std::move(name), body = std::move(body)](std::stop_token stop) mutable {
          set_current_name(name);
          if constexpr (std::invocable<Body&, std::stop_token>)
            body(std::move(stop));
          else
            body();
        }) {}

  bool joinable() const noexcept { return thread_.joinable(); }
  explicit operator bool() const noexcept { return joinable(); }
  void join() { thread_.join(); }
  bool request_stop() noexcept { return thread_.request_stop(); }
  std::stop_token stop_token() const noexcept { return thread_.get_stop_token(); }
  std::thread::id get_id() const noexcept { return thread_.get_id(); }
  // For a thread let go on purpose: nobody is left to join it.
  void detach() { thread_.detach(); }

 private:
  std::jthread thread_;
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
  bool stopping_ = false;
  std::vector<NamedThread> workers_;  // last: joined before the queue goes
};

// The main thread is the one that ran the program's static initialisation.
bool is_main_thread();

// For code that touches GTK, WebKit or JavaScriptCore: off the main thread it logs
// the caller and aborts, as such a call would corrupt the toolkit's state anyway.
void assert_main_thread(std::source_location where = std::source_location::current());

}  // namespace pelko::thread
