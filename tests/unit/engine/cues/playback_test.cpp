// Cue playback into a private PulseAudio server with a null sink.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "fakes/pulse_server.h"
#include "features/session/sound_cues.h"
#include "engine/cues/player.h"
#include "features/settings/settings.h"

using namespace pelko;

namespace {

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
  void SetUp() override { ASSERT_TRUE(pulse->ok()) << pulse->error(); }

  // The media names of our sink inputs, as the server lists them now.
  static std::multiset<std::string> cue_streams() {
    std::multiset<std::string> names;
    auto list = pulse->pactl_list("sink-inputs");
    if (!list.is_array()) return names;
    for (const auto& input : list) {
      auto props = input.value("properties", nlohmann::json::object());
      if (props.value("application.name", std::string()) == "Pelko Clips")
        names.insert(props.value("media.name", std::string()));
    }
    return names;
  }

  static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  static fakes::PulseServer* pulse;
};
fakes::PulseServer* CuePlayback::pulse = nullptr;

TEST_F(CuePlayback, ACueIsOneStreamAndANewCueReplacesIt) {
  auto player = cues::make_pulse_cue_player();
  player->play(0);
  ASSERT_TRUE(wait_for([] { return cue_streams() == std::multiset<std::string>{"recording started"}; }));
  // The first cue is still sounding (it lasts 1.3 s): the second cuts it off
  // rather than playing beside it.
  player->play(3);
  bool together = false;
  ASSERT_TRUE(wait_for([&] {
    auto now = cue_streams();
    together = together || (now.count("recording started") > 0 && now.count("clip save requested") > 0);
    return now == std::multiset<std::string>{"clip save requested"};
  }));
  EXPECT_FALSE(together);
  // Played to its end, the stream goes away.
  EXPECT_TRUE(wait_for([] { return cue_streams().empty(); }));
}

TEST_F(CuePlayback, EveryCuePlaysAndNumbersBeyondThemDoNothing) {
  auto player = cues::make_pulse_cue_player();
  const char* names[] = {"recording started", "recording stopped", "replay buffer started", "clip save requested"};
  for (std::uint8_t cue = 0; cue < 4; ++cue) {
    player->play(cue);
    ASSERT_TRUE(wait_for([&] { return cue_streams().count(names[cue]) == 1; })) << names[cue];
  }
  ASSERT_TRUE(wait_for([] { return cue_streams().empty(); }));
  player->play(4);
  player->play(1);  // what the player does next shows the 4 was dropped
  ASSERT_TRUE(wait_for([] { return cue_streams() == std::multiset<std::string>{"recording stopped"}; }));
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
  ASSERT_TRUE(wait_for([] { return cue_streams() == std::multiset<std::string>{"replay buffer started"}; }))
      << pulse->pactl_list("sink-inputs").dump(1);
  EXPECT_TRUE(wait_for([] { return cue_streams().empty(); }));
}

TEST_F(CuePlayback, TheSettingDecidesAtEachCall) {
  settings::SettingsStore store;
  auto off = store.load();
  off.sound_cues = false;
  ASSERT_TRUE(store.save(off));
  cues::SoundCues sound_cues(store);
  sound_cues.play(2);
  // Given time to show up, nothing does.
  EXPECT_FALSE(wait_for([] { return !cue_streams().empty(); }, std::chrono::milliseconds(700)));

  auto on = off;
  on.sound_cues = true;
  ASSERT_TRUE(store.save(on));
  sound_cues.play(2);
  EXPECT_TRUE(wait_for([] { return cue_streams() == std::multiset<std::string>{"replay buffer started"}; }));
  EXPECT_TRUE(wait_for([] { return cue_streams().empty(); }));
}

TEST(CuePlaybackWithoutServer, PlayingIsSilentAndShutsDown) {
  auto player = cues::make_pulse_cue_player("unix:/nonexistent/pelko-no-server");
  player->play(0);
  player->play(3);
  player.reset();  // joins the player's thread
  SUCCEED();
}

}  // namespace
