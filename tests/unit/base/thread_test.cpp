#include "base/thread.h"

#include "base/log.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace pelko::thread {
namespace {

std::string own_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The names of this process's threads as the kernel reports them.
std::vector<std::string> task_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

TEST(ThreadName, LongNamesAreCutAtACharacterBoundary) {
  struct Case {
    std::string given;
    std::string seen;
  };
  const Case cases[] = {{"audio:mixer", "audio:mixer"},
                        {"audio:proc:firefox-bin", "audio:proc:fire"},
                        {"audio:proc:ab\xC3\xA9\xC3\xA9", "audio:proc:ab\xC3\xA9"}};
  for (const auto& c : cases) {
    std::string seen;
    NamedThread(c.given, [&] { seen = own_thread_name(); }).join();
    EXPECT_EQ(seen, c.seen);
  }
}

// The name is set before the body runs, so a reader of /proc sees it while it runs;
// dropping the owner asks the body to stop through its token and joins it.
TEST(NamedThread, IsNamedWhileItRunsAndItsDropStopsAndJoinsIt) {
  std::promise<void> running;
  std::atomic<bool> ended{false};
  {
    NamedThread t("test:named", [&](std::stop_token stop) {
      running.set_value();
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ended = true;
    });
    running.get_future().wait();
    auto names = task_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "test:named"), names.end());
    EXPECT_FALSE(ended.load());
  }
  EXPECT_TRUE(ended.load());
  // The kernel wakes the joiner before it takes the ended task out of /proc.
  auto listed = [] {
    auto names = task_names();
    return std::find(names.begin(), names.end(), "test:named") != names.end();
  };
  for (int i = 0; i < 500 && listed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(listed());
}

// Reassigning stops and joins the thread held before; a moved-from one holds none.
TEST(NamedThread, ReassignmentJoinsTheOldThread) {
  std::atomic<int> ended{0};
  auto body = [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ended.fetch_add(1);
  };
  NamedThread t("test:first", body);
  t = NamedThread("test:second", body);
  EXPECT_EQ(ended.load(), 1);
  NamedThread moved = std::move(t);
  EXPECT_FALSE(t.joinable());  // NOLINT(bugprone-use-after-move): the point of the check
  EXPECT_TRUE(moved.joinable());
  moved = NamedThread();
  EXPECT_EQ(ended.load(), 2);
}

// The calling thread's slice in ns, as the kernel shows it; none where it shows none.
std::optional<long long> own_slice() {
  std::ifstream sched("/proc/thread-self/sched");
  for (std::string line; std::getline(sched, line);) {
    if (line.rfind("se.slice", 0) != 0) continue;
    return std::stoll(line.substr(line.find(':') + 1));
  }
  return std::nullopt;
}

// Kernels from 6.12 on take the asked slice for a fair thread.
bool slices_honoured() {
  utsname u{};
  int major = 0, minor = 0;
  if (uname(&u) != 0 || std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 6 || (major == 6 && minor >= 12);
}

// The slice is asked for without touching the thread's policy or nice value, and the
// threads it starts afterwards get the kernel's default, not its slice.
TEST(ThreadSlice, ChangesOnlyTheCallersSlice) {
  struct Case {
    int policy;
    int nice;
    bool taken;
  };
  const Case cases[] = {{SCHED_OTHER, 0, true}, {SCHED_BATCH, 4, true}, {SCHED_IDLE, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    NamedThread("test:slice", [&] {
      const auto tid = static_cast<id_t>(gettid());
      sched_param param{};
      ASSERT_EQ(sched_setscheduler(0, c.policy, &param), 0);
      ASSERT_EQ(setpriority(PRIO_PROCESS, tid, c.nice), 0);
      const auto before = own_slice();
      EXPECT_EQ(request_slice(std::chrono::microseconds(500)), c.taken);
      EXPECT_EQ(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, c.policy);
      EXPECT_EQ(getpriority(PRIO_PROCESS, tid), c.nice);
      if (!c.taken || !slices_honoured() || !before) return;
      EXPECT_EQ(own_slice(), 500'000);
      std::optional<long long> child;
      int child_nice = -100;
      NamedThread("test:child", [&] {
        child = own_slice();
        child_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
      }).join();
      EXPECT_EQ(child, before);
      EXPECT_EQ(child_nice, c.nice);
    }).join();
  }
}

TEST(MainThread, IsTheOneThatStartedTheProgram) {
  EXPECT_TRUE(is_main_thread());
  bool elsewhere = true;
  NamedThread("test:other", [&] { elsewhere = is_main_thread(); }).join();
  EXPECT_FALSE(elsewhere);
  assert_main_thread();  // returns here
}

TEST(MainThreadDeathTest, AbortsOffTheMainThreadNamingTheCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        log::install("error", log::Style::Never);
        NamedThread("test:other", [] { assert_main_thread(); }).join();
      },
      "ran off the main thread");
}

}  // namespace
}  // namespace pelko::thread
