// Cue playback into a private PulseAudio server with a null sink.
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/pulse_server.h"
#include "features/session/sound_cues.h"
#include "engine/cues/player.h"
#include "features/settings/settings.h"

using namespace pelko;

namespace {

// Our streams as the server reports them, event by event: a cue can be shorter than one
// poll of the server's list takes on a loaded machine, so the tests read this history
// instead. The watch subscribes before the test plays anything.
class StreamWatch {
 public:
  StreamWatch() : loop_(pa_threaded_mainloop_new()) {
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "cue test watch");
    pa_context_set_state_callback(context_, &StreamWatch::on_state, this);
    pa_context_set_subscribe_callback(context_, &StreamWatch::on_event, this);
    pa_threaded_mainloop_lock(loop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0 &&
        pa_threaded_mainloop_start(loop_) == 0) {
      for (auto state = pa_context_get_state(context_); PA_CONTEXT_IS_GOOD(state) && state != PA_CONTEXT_READY;
           state = pa_context_get_state(context_))
        pa_threaded_mainloop_wait(loop_);
      if (pa_context_get_state(context_) == PA_CONTEXT_READY) {
        pa_operation* op = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SINK_INPUT, &StreamWatch::on_done, this);
        while (op && pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        if (op) pa_operation_unref(op);
        ok_ = subscribed_;
      }
    }
    pa_threaded_mainloop_unlock(loop_);
  }
  ~StreamWatch() {
    pa_threaded_mainloop_stop(loop_);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
  }
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;

  bool ok() const { return ok_; }
  // How many streams the server has made, ours or not, named or not.
  int made() const {
    std::lock_guard lock(mutex_);
    return made_;
  }
  // The media names of our live streams after each change, oldest first; starts empty.
  std::vector<std::multiset<std::string>> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }

 private:
  static void on_state(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<StreamWatch*>(self)->loop_, 0);
  }
  static void on_done(pa_context*, int success, void* self) {
    auto* w = static_cast<StreamWatch*>(self);
    w->subscribed_ = success != 0;
    pa_threaded_mainloop_signal(w->loop_, 0);
  }
  static void on_event(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
    auto* w = static_cast<StreamWatch*>(self);
    const auto what = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (what == PA_SUBSCRIPTION_EVENT_NEW) {
      {
        std::lock_guard lock(w->mutex_);
        ++w->made_;
      }
      if (pa_operation* op = pa_context_get_sink_input_info(c, index, &StreamWatch::on_info, w)) pa_operation_unref(op);
    } else if (what == PA_SUBSCRIPTION_EVENT_REMOVE) {
      std::lock_guard lock(w->mutex_);
      w->gone_.insert(index);
      if (w->live_.erase(index) > 0) w->record();
    }
  }
  static void on_info(pa_context*, const pa_sink_input_info* info, int, void* self) {
    if (!info) return;
    auto* w = static_cast<StreamWatch*>(self);
    const char* app = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME);
    if (!app || std::string_view(app) != "Pelko Clips") return;
    std::lock_guard lock(w->mutex_);
    if (w->gone_.contains(info->index) || w->live_.contains(info->index)) return;
    w->live_[info->index] = info->name ? info->name : "";
    w->record();
  }
  void record() {
    std::multiset<std::string> now;
    for (const auto& [index, name] : live_) now.insert(name);
    states_.push_back(std::move(now));
  }

  pa_threaded_mainloop* const loop_;
  pa_context* context_ = nullptr;
  bool subscribed_ = false;
  bool ok_ = false;
  mutable std::mutex mutex_;
  int made_ = 0;
  std::map<std::uint32_t, std::string> live_;
  std::set<std::uint32_t> gone_;
  std::vector<std::multiset<std::string>> states_{{}};
};

using Streams = std::multiset<std::string>;

class CuePlayback : public ::testing::Test {
 protected:
  static std::filesystem::path config_dir() {
    return std::filesystem::temp_directory_path() / ("pelko-cues-" + std::to_string(getpid()));
  }
  static void SetUpTestSuite() {
    // Before any thread starts: the server fixture and the settings folder set the environment.
    pulse = new fakes::PulseServer();
    auto dir = config_dir();
    std::filesystem::create_directories(dir);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete pulse;
    pulse = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(config_dir(), ec);
  }
  void SetUp() override {
    ASSERT_TRUE(pulse->ok()) << pulse->error();
    watch_ = std::make_unique<StreamWatch>();
    ASSERT_TRUE(watch_->ok());
  }
  void TearDown() override { watch_.reset(); }

  static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Our streams now.
  Streams streams() const { return watch_->states().back(); }
  // Whether our streams were just `state` at some moment since the history had `from` entries.
  bool was(const Streams& state, std::size_t from) const {
    auto states = watch_->states();
    return std::find(states.begin() + static_cast<std::ptrdiff_t>(std::min(from, states.size())), states.end(),
                     state) != states.end();
  }
  std::size_t history() const { return watch_->states().size(); }
  std::string dump() const {
    std::string text;
    for (const auto& state : watch_->states()) {
      text += "{";
      for (const auto& name : state) text += " '" + name + "'";
      text += " }\n";
    }
    return text;
  }

  static fakes::PulseServer* pulse;
  std::unique_ptr<StreamWatch> watch_;
};
fakes::PulseServer* CuePlayback::pulse = nullptr;

TEST_F(CuePlayback, ACueIsOneStreamAndANewCueReplacesIt) {
  auto player = cues::make_pulse_cue_player();
  player->play(0);
  ASSERT_TRUE(wait_for([&] { return was({"recording started"}, 0); })) << dump();
  // The first cue is still sounding (it lasts 1.3 s): the second cuts it off
  // rather than playing beside it.
  const auto from = history();
  player->play(3);
  ASSERT_TRUE(wait_for([&] { return was({"clip save requested"}, from); })) << dump();
  EXPECT_FALSE(was({"recording started", "clip save requested"}, from)) << dump();
  // Played to its end, the stream goes away.
  EXPECT_TRUE(wait_for([&] { return streams().empty(); })) << dump();
}

TEST_F(CuePlayback, EveryCuePlaysAndNumbersBeyondThemDoNothing) {
  auto player = cues::make_pulse_cue_player();
  const char* names[] = {"recording started", "recording stopped", "replay buffer started", "clip save requested"};
  for (std::uint8_t cue = 0; cue < 4; ++cue) {
    const auto from = history();
    player->play(cue);
    ASSERT_TRUE(wait_for([&] { return was({names[cue]}, from); })) << names[cue] << "\n" << dump();
  }
  ASSERT_TRUE(wait_for([&] { return streams().empty(); })) << dump();
  const int made = watch_->made();
  const auto from = history();
  player->play(4);
  player->play(1);  // what the player does next shows the 4 was dropped
  ASSERT_TRUE(wait_for([&] { return was({"recording stopped"}, from); })) << dump();
  EXPECT_TRUE(wait_for([&] { return streams().empty(); })) << dump();
  EXPECT_EQ(watch_->made(), made + 1);
}

TEST_F(CuePlayback, CuesInQuickSuccessionLeaveNoStreamBehind) {
  // Each cue cuts off the one before at some point of its life: before the server
  // knows it, while it is being made, while it sounds. Only the last may be left.
  auto player = cues::make_pulse_cue_player();
  for (int i = 0; i < 60; ++i) {
    player->play(static_cast<std::uint8_t>(i % 4));
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 20)));
  }
  player->play(2);
  // The last cue sounds alone, then nothing is left.
  ASSERT_TRUE(wait_for([&] {
    auto states = watch_->states();
    return states.size() >= 2 && states.back().empty() && states[states.size() - 2] == Streams{"replay buffer started"};
  })) << dump();
}

TEST_F(CuePlayback, TheSettingDecidesAtEachCall) {
  settings::SettingsStore store;
  auto off = store.load();
  off.sound_cues = false;
  ASSERT_TRUE(store.save(off));
  session::SoundCues sound_cues(store);
  sound_cues.play(cues::SoundCue::ReplayStarted);
  // Given time to show up, nothing does.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(watch_->made(), 0) << dump();

  auto on = off;
  on.sound_cues = true;
  ASSERT_TRUE(store.save(on));
  const auto from = history();
  sound_cues.play(cues::SoundCue::ReplayStarted);
  EXPECT_TRUE(wait_for([&] { return was({"replay buffer started"}, from); })) << dump();
  EXPECT_TRUE(wait_for([&] { return streams().empty(); })) << dump();
}

TEST(CuePlaybackWithoutServer, PlayingIsSilentAndShutsDown) {
  auto player = cues::make_pulse_cue_player("unix:/nonexistent/pelko-no-server");
  player->play(0);
  player->play(3);
  player.reset();  // joins the player's thread
  SUCCEED();
}

}  // namespace
