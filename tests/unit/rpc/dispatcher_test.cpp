/*
 * Checks how a command call travels from its name to its reply. A table maps names to bodies;
 * dispatching finds the body, runs it on the caller's thread for Sync or on a pool worker for
 * Task, and the body reads its arguments and answers through the invocation. Refused arguments and
 * thrown exceptions must come back as error replies. The remaining tests cover number conversion
 * and the worker pool on their own.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "fakes/invoke.h"
#include "rpc/args.h"
#include "rpc/respond.h"

using namespace pelko;
using json::Json;

namespace {

// The bodies keep a reference to `body_ran`, so the flag must outlive the table. Each sets it
// after its arguments have passed, which shows whether a refused call got any further.
rpc::CommandTable table_for_tests(bool& body_ran) {
  rpc::CommandTable t;
  // pid is read before volume, so when both are wrong the reply names pid. The early return keeps
  // the call at a single answer.
  t.add("set_app_volume", rpc::CommandKind::Sync, [&body_ran](invocation::Invocation& inv) {
    auto pid = rpc::u32_arg(inv, "pid");
    if (!pid) return rpc::respond_error(inv, pid.error());
    auto volume = rpc::parse_volume_argument(inv, "volume");
    if (!volume) return rpc::respond_error(inv, volume.error());
    body_ran = true;
    rpc::respond_json(inv, json::f32_value(*volume));
  });
  t.add("set_output_mute", rpc::CommandKind::Sync, [&body_ran](invocation::Invocation& inv) {
    auto muted = rpc::bool_arg(inv, "muted");
    if (!muted) return rpc::respond_error(inv, muted.error());
    body_ran = true;
    rpc::respond_bool(inv, *muted);
  });
  // The path is checked and then dropped; nothing is deleted here.
  t.add("delete_clip", rpc::CommandKind::Sync, [&body_ran](invocation::Invocation& inv) {
    auto path = rpc::string_arg(inv, "path");
    if (!path) return rpc::respond_error(inv, path.error());
    body_ran = true;
    rpc::respond_unit(inv, {});
  });
  // Reads no arguments, which is why it answers even when the payload is raw bytes or holds
  // unknown keys.
  t.add("app_version", rpc::CommandKind::Sync,
        [](invocation::Invocation& inv) { rpc::respond_string(inv, std::string("0.2.1")); });
  return t;
}

}  // namespace

// Pins the exact refusal texts: a missing key, a wrong type, a value out of range and a bytes
// payload are each worded differently.
TEST(Dispatcher, ArgumentRefusals) {
  struct Case {
    const char* command;
    std::variant<Json, invocation::RawBytes> args;
    bool ok;
    std::string body;
  };
  // The pid rows stand on both sides of the limit: 4294967295 is the largest u32 and passes,
  // 4294967296 does not. The accepted volume 1 comes back as "1.0" because it is written as a
  // float.
  const std::vector<Case> cases = {
      {"delete_clip", Json::object(), false,
       "invalid args `path` for command `delete_clip`: command delete_clip missing required key path"},
      {"delete_clip", Json{{"path", nullptr}}, false,
       "invalid args `path` for command `delete_clip`: invalid type: null, expected a string"},
      {"delete_clip", Json{{"path", 5}}, false,
       "invalid args `path` for command `delete_clip`: invalid type: integer `5`, expected a string"},
      {"set_app_volume", Json{{"pid", -1}, {"volume", 1}}, false,
       "invalid args `pid` for command `set_app_volume`: invalid value: integer `-1`, expected u32"},
      {"set_app_volume", Json{{"pid", 4294967296ull}, {"volume", 1}}, false,
       "invalid args `pid` for command `set_app_volume`: invalid value: integer `4294967296`, expected u32"},
      {"set_app_volume", Json{{"pid", 1.5}, {"volume", 1}}, false,
       "invalid args `pid` for command `set_app_volume`: invalid type: floating point `1.5`, expected u32"},
      {"set_app_volume", Json{{"pid", 4294967295u}, {"volume", 1}}, true, "1.0"},
      {"set_app_volume", Json{{"pid", 7}, {"volume", "1"}}, false,
       "invalid args `volume` for command `set_app_volume`: invalid type: string \"1\", expected f32"},
      {"set_output_mute", Json{{"muted", "true"}}, false,
       "invalid args `muted` for command `set_output_mute`: invalid type: string \"true\", expected a boolean"},
      {"set_output_mute", Json{{"muted", 1}}, false,
       "invalid args `muted` for command `set_output_mute`: invalid type: integer `1`, expected a boolean"},
      {"set_output_mute", invocation::RawBytes{1, 2}, false,
       "invalid args `muted` for command `set_output_mute`: command set_output_mute expected a value for key muted "
       "but the IPC call used a bytes payload"},
      {"app_version", invocation::RawBytes{1, 2}, true, "\"0.2.1\""},
      {"app_version", Json{{"anything", 1}}, true, "\"0.2.1\""},
  };
  thread::TaskPool pool(1, "test:task");
  for (const auto& c : cases) {
    bool body_ran = false;
    // A new table for each case, bound to that case's own flag.
    auto table = table_for_tests(body_ran);
    fakes::CapturedReply reply;
    auto inv = fakes::make_invocation(c.command, Json::object(), reply);
    // make_invocation is given an empty object; the case's payload then replaces it, as it may be
    // raw bytes instead of JSON.
    inv.args = c.args;
    ASSERT_TRUE(rpc::dispatch_command(table, pool, std::move(inv)));
    // These commands are Sync, so the answer is there as soon as dispatching returns and no
    // waiting is needed.
    ASSERT_TRUE(reply.answered());
    EXPECT_EQ(reply.ok(), c.ok) << reply.body();
    EXPECT_EQ(reply.body(), c.body);
    if (!c.ok) {
      EXPECT_FALSE(body_ran);
    }
  }
}

// No trimming and no case folding. An unknown name returns false and leaves the call unanswered,
// so replying stays up to the caller.
TEST(Dispatcher, NamesMatchExactly) {
  bool ran = false;
  auto table = table_for_tests(ran);
  thread::TaskPool pool(1, "test:task");
  for (const char* name : {"App_version", "app_version ", " app_version", "nope"}) {
    fakes::CapturedReply reply;
    EXPECT_FALSE(rpc::dispatch_command(table, pool, fakes::make_invocation(name, Json::object(), reply))) << name;
    EXPECT_FALSE(reply.answered());
  }
}

TEST(Dispatcher, TaskCommandsDoNotHoldTheCaller) {
  rpc::CommandTable t;
  std::promise<void> release;
  // A shared future can be copied, so the body holds its own copy and waits on it without
  // referring to this scope.
  auto released = release.get_future().share();
  t.add("pick_music", rpc::CommandKind::Task, [released](invocation::Invocation& inv) {
    released.wait();
    rpc::respond_unit(inv, {});
  });
  thread::TaskPool pool(1, "test:task");
  fakes::CapturedReply reply;
  ASSERT_TRUE(rpc::dispatch_command(t, pool, fakes::make_invocation("pick_music", Json::object(), reply)));
  // If the body ran on this thread, dispatching would never have returned, since the release comes
  // only afterwards.
  EXPECT_FALSE(reply.answered());  // still waiting for its "dialog"
  release.set_value();
  // Polls for up to a second, 200 times 5 ms, because the answer comes from a worker.
  for (int i = 0; i < 200 && !reply.answered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(reply.answered());
}

TEST(NumberReader, RoundsToTheNearestFloatAtEveryMagnitude) {
  struct Case {
    Json value;
    float expected;
  };
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // 16777217 is 2^24 + 1, halfway between two floats, and goes to the even one, 16777216. Values
  // past the largest float stay at it below the halfway point and become infinity from there on;
  // tiny ones become zero. None of these is an error.
  const Case cases[] = {
      {Json(1), 1.0f},
      {Json(0.1), 0.1f},
      {Json(16777217), 16777216.0f},
      {Json(18446744073709551615ull), 18446744073709551616.0f},
      {Json(3.4028235e38), kMax},           // above the largest float, below the halfway point
      {Json(3.4028235677973366e38), kInf},  // the halfway point rounds to even: infinity
      {Json(-3.4028235e38), -kMax},
      {Json(1e300), kInf},
      {Json(-1e300), -kInf},
      {Json(1e-300), 0.0f},
  };
  for (const auto& c : cases) {
    auto got = json::json_number_to_f32(c.value);
    ASSERT_TRUE(got) << c.value;
    EXPECT_EQ(*got, c.expected) << c.value;
  }
  // A value that is not a number is refused, not read as 0 or 1.
  EXPECT_EQ(json::json_number_to_f32(Json(true)).error(), "invalid type: boolean `true`, expected f32");
}

// The second registration differs in kind as well as body, so the checks show that nothing of it
// replaced the first; the name is merely recorded as repeated.
TEST(CommandTableTest, ARepeatedNameKeepsTheFirstBody) {
  rpc::CommandTable t;
  t.add("x", rpc::CommandKind::Sync,
        [](invocation::Invocation& inv) { rpc::respond_string(inv, std::string("first")); });
  t.add("x", rpc::CommandKind::Task,
        [](invocation::Invocation& inv) { rpc::respond_string(inv, std::string("second")); });
  EXPECT_EQ(t.repeated_names(), std::vector<std::string>{"x"});
  EXPECT_EQ(t.find("x")->kind, rpc::CommandKind::Sync);
  EXPECT_EQ(fakes::call(t, "x").body(), "\"first\"");
}

namespace {

// A call whose reply can be awaited from another thread.
struct AwaitedReply {
  // Shared because the responder keeps a copy of the pointer and may run on a worker's thread. It
  // must be declared before `future`, whose initialiser uses it.
  std::shared_ptr<std::promise<invocation::Reply>> promise = std::make_shared<std::promise<invocation::Reply>>();
  std::future<invocation::Reply> future = promise->get_future();
  invocation::Invocation invocation(std::string name) {
    invocation::Invocation inv;
    inv.command = std::move(name);
    // A promise accepts one value, so a second answer to the same call would throw here.
    inv.responder = invocation::Responder([p = promise](invocation::Reply r) { p->set_value(std::move(r)); });
    return inv;
  }
};

}  // namespace

TEST(Dispatcher, ABodyThatThrowsIsAnsweredWithAnError) {
  rpc::CommandTable t;
  // Asking a JSON number for a string throws the library's type error. The body never answers, so
  // the reply has to come from the dispatcher, on the caller's thread here and on a worker for the
  // two Task commands.
  t.add("sync_type_error", rpc::CommandKind::Sync, [](invocation::Invocation&) { (void)Json(1).get<std::string>(); });
  t.add("task_runtime_error", rpc::CommandKind::Task,
        [](invocation::Invocation&) { throw std::runtime_error("disk on fire"); });
  // An int is no std::exception and has no text to quote, hence the fixed words "unknown
  // exception".
  t.add("task_other", rpc::CommandKind::Task, [](invocation::Invocation&) { throw 7; });
  struct Case {
    const char* command;
    std::string body;
  };
  const Case cases[] = {
      {"sync_type_error",
       "command sync_type_error failed: [json.exception.type_error.302] type must be string, but is number"},
      {"task_runtime_error", "command task_runtime_error failed: disk on fire"},
      {"task_other", "command task_other failed: unknown exception"},
  };
  thread::TaskPool pool(2, "test:task");
  for (const auto& c : cases) {
    AwaitedReply reply;
    ASSERT_TRUE(rpc::dispatch_command(t, pool, reply.invocation(c.command)));
    // Waiting with a limit turns a call that is never answered into a failed test instead of a
    // hang.
    ASSERT_EQ(reply.future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.command;
    auto r = reply.future.get();
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.body, c.body);
  }
  // The pool's workers survived the throws.
  AwaitedReply after;
  // Runs on the same pool as the throwing bodies, so an answer proves that it still takes work.
  t.add("task_fine", rpc::CommandKind::Task, [](invocation::Invocation& inv) { rpc::respond_unit(inv, {}); });
  ASSERT_TRUE(rpc::dispatch_command(t, pool, after.invocation("task_fine")));
  ASSERT_EQ(after.future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(after.future.get().ok);
}

// Holds the first three jobs, lets them go and waits for all twelve, recording the highest number
// running at once and the threads used.
TEST(TaskPool, ExtraWorkWaitsForAFixedNumberOfWorkers) {
  std::mutex m;
  std::condition_variable cv;
  int running = 0, most = 0, finished = 0;
  bool released = false;
  std::set<std::thread::id> threads;
  {
    // Declared in an inner scope, after the variables that its jobs capture by reference, so the
    // workers have been joined before the results are read.
    thread::TaskPool pool(3, "test:task");
    for (int i = 0; i < 12; ++i)
      pool.post([&] {
        // All the shared counters are touched under this mutex. The wait below gives it up, which
        // is how three jobs can be inside at the same time.
        std::unique_lock lock(m);
        threads.insert(std::this_thread::get_id());
        most = std::max(most, ++running);
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        --running;
        ++finished;
        cv.notify_all();
      });
    // Declared after the pool and so released before the pool joins; the workers need this mutex
    // to leave their jobs.
    std::unique_lock lock(m);
    // Every worker is held (as by an open dialog); the other calls queue, none is lost.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return running == 3; }));
    // The flag stays true, so jobs starting later pass their wait without stopping.
    released = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return finished == 12; }));
  }  // joins its workers
  // With the count above this shows exactly three at once, and three thread ids for twelve jobs
  // show that workers are reused, not replaced.
  EXPECT_EQ(most, 3);
  EXPECT_EQ(threads.size(), 3u);
}
