#pragma once
// Child processes without a shell: an argument vector, standard input from
// /dev/null and no descriptor of ours besides the ones named here.
//
// Every child is reaped: a ChildReaper reaps the children nobody waits for; a
// PipedChild's owner calls wait_child (after kill_child when it gives up).
#include <sys/types.h>

#include "base/thread.h"
#include "base/unique_fd.h"

#include <condition_variable>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

namespace pelko::child_process {

// Starts children that nobody waits for and reaps them as they end, on one
// "child:reaper" thread started with the first child. Its destructor stops looking and
// joins at once: a child still running then (an opener may live as long as the program
// it opened) is left to the system, which reaps it once this process has ended.
// Nothing here ever waits for a child to end. Methods may be called from any thread.
class ChildReaper {
 public:
  ChildReaper() = default;
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Starts argv[0] (looked up on PATH when it holds no '/') with standard output and
  // error shared with ours, and does not wait for it. The error is an errno value.
  std::expected<void, int> spawn_detached(const std::vector<std::string>& argv);

 private:
  void run();
  void reap_ended();  // under mutex_

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<pid_t> children_;
  bool stopping_ = false;
  thread::NamedThread thread_;
};

struct PipedChild {
  pid_t pid = -1;
  UniqueFd out;  // read end of the child's standard output (close-on-exec)
  UniqueFd err;  // read end of the child's standard error (close-on-exec)
};

// Starts `program` (a path, not searched) with `args` after argv[0], its standard
// output and error each into a pipe of their own.
std::expected<PipedChild, int> spawn_piped(const std::string& program, const std::vector<std::string>& args);

// SIGKILL; the caller still reaps the child with wait_child.
void kill_child(pid_t pid);

// Blocks until the child has exited and reaps it; the raw wait status or an errno value.
std::expected<int, int> wait_child(pid_t pid);

// Reaps the child if it has exited (its wait status goes to `status`); an errno value on failure.
enum class Poll { Running, Exited };
std::expected<Poll, int> poll_child(pid_t pid, int& status);

}  // namespace pelko::child_process
