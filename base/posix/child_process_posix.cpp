/*
 * Starts child processes with posix_spawn and collects their exit states. Both launch paths build
 * a SpawnSetup, which fixes the child's signals, stdin and descriptors. Detached children go onto
 * a ChildReaper's list, guarded by mutex_ and polled by a thread started on first use. Piped
 * children go back to the caller with the read ends of their output, and the caller collects them
 * through wait_child or poll_child. Failures travel as errno values.
 */
#include "base/child_process.h"

#include "base/unique_fd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace pelko::child_process {

namespace {

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    // The child starts with default dispositions for signals a toolkit may ignore
    // or block in this process, so FFmpeg and the opener behave as from a terminal.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    // The mask and default sets stored above take effect only through these flags.
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Call before spawn: file actions run in the order added, and spawn appends the closing of
  // everything from 3 up, which would take `from` away before it was copied. The copy made by dup2
  // carries no close-on-exec flag, so it survives into the program.
  void redirect(int from, int to) { posix_spawn_file_actions_adddup2(&actions_, from, to); }

  std::expected<pid_t, int> spawn(const std::string& program, const std::vector<std::string>& argv, bool search) {
    // Descriptors other modules opened without close-on-exec must not leak in.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    std::vector<char*> raw;
    raw.reserve(argv.size() + 1);
    // The pointers borrow the strings in argv, which outlive the call; the list must end in a null
    // pointer.
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    pid_t pid = -1;
    int rc = search ? posix_spawnp(&pid, program.c_str(), &actions_, &attr_, raw.data(), environ)
                    : posix_spawn(&pid, program.c_str(), &actions_, &attr_, raw.data(), environ);
    // posix_spawn returns the error number itself instead of setting errno.
    if (rc != 0) return std::unexpected(rc);
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

ChildReaper::~ChildReaper() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The lock is released before the join, because run() must take the mutex again to leave its
  // wait. Children still running after the last look below are neither killed nor waited for.
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  reap_ended();
}

std::expected<void, int> ChildReaper::spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(EINVAL);
  SpawnSetup setup;
  // A bare name is looked up in PATH; one with a slash, such as /usr/bin/env, is used as given.
  auto pid = setup.spawn(argv[0], argv, argv[0].find('/') == std::string::npos);
  if (!pid) return std::unexpected(pid.error());
  std::lock_guard lock(mutex_);
  children_.push_back(*pid);
  if (!thread_.joinable() && !stopping_) {
    try {
      thread_ = thread::NamedThread("child:reaper", [this] { run(); });
    } catch (const std::system_error&) {
      // Without the thread, ended children are reaped at the next start and at the end.
      reap_ended();
    }
  }
  cv_.notify_all();
  return {};
}

void ChildReaper::reap_ended() {
  std::erase_if(children_, [](pid_t child) {
    int status = 0;
    pid_t r = ::waitpid(child, &status, WNOHANG);
    // ECHILD means there is nothing left to collect, so the entry goes too; a result of 0 means
    // still running and keeps it.
    return r == child || (r < 0 && errno == ECHILD);
  });
}

void ChildReaper::run() {
  // Looks a few times a second while it has children: an opener usually ends at once,
  // and waiting in waitpid would keep the destructor from joining.
  constexpr auto kLookEvery = std::chrono::milliseconds(100);
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    reap_ended();
    if (children_.empty())
      cv_.wait(lock, [this] { return stopping_ || !children_.empty(); });
    else
      cv_.wait_for(lock, kLookEvery, [this] { return stopping_; });
  }
}

std::expected<PipedChild, int> spawn_piped(const std::string& program, const std::vector<std::string>& args) {
  int out_ends[2], err_ends[2];
  if (::pipe2(out_ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd out_read(out_ends[0]), out_write(out_ends[1]);
  if (::pipe2(err_ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd err_read(err_ends[0]), err_write(err_ends[1]);
  SpawnSetup setup;
  setup.redirect(out_write.get(), 1);
  setup.redirect(err_write.get(), 2);
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = setup.spawn(program, argv, false);
  // On return this process's write ends close, so the reader meets end of file once the child side
  // has closed its own.
  if (!pid) return std::unexpected(pid.error());
  return PipedChild{*pid, std::move(out_read), std::move(err_read)};
}

void kill_child(pid_t pid) {
  // A pid of 0 or below would signal a whole process group or more. The killed child still has to
  // be waited for.
  if (pid > 0) ::kill(pid, SIGKILL);
}

std::expected<int, int> wait_child(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// After Exited the pid is collected and may be reused, so it must not be polled or killed again.
std::expected<Poll, int> poll_child(pid_t pid, int& status) {
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return Poll::Exited;
    if (r == 0) return Poll::Running;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

}  // namespace pelko::child_process
