#include "base/thread.h"

#include "base/log.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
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
