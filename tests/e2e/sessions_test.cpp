// The replay buffer and the recording end to end: a real X server with a changing
// picture, a private audio server playing a tone, the real encoders, files checked
// with ffprobe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fakes/pulse_server.h"
#include "fakes/xvfb.h"
#include "base/fs.h"
#include "features/session/sessions.h"
#include "features/settings/settings.h"

using namespace pelko;
using namespace std::chrono_literals;

namespace {

nlohmann::json ffprobe(const std::filesystem::path& file) {
  auto r = fakes::PulseServer::run({"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                                    file.string()});
  if (r.status != 0) return nullptr;
  return nlohmann::json::parse(r.out, nullptr, false);
}

const nlohmann::json* stream_of(const nlohmann::json& probe, const std::string& type) {
  for (const auto& s : probe["streams"])
    if (s.value("codec_type", "") == type) return &s;
  return nullptr;
}

class SessionsEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new fakes::Xvfb(640, 360);
    display_ = new fakes::ScopedDisplay(xvfb_->display());
    client_ = new fakes::XClientFixture(xvfb_->display());
    pulse_ = new fakes::PulseServer();
  }
  static void TearDownTestSuite() {
    delete pulse_;
    delete client_;
    delete display_;
    delete xvfb_;
  }
  void SetUp() override {
    ASSERT_TRUE(client_->ok());
    ASSERT_TRUE(pulse_->ok()) << pulse_->error();
    root_ = std::filesystem::temp_directory_path() / ("pelko-sessions-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "clips");
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    auto s = settings::default_settings();
    s.clip_directory = (root_ / "clips").string();
    s.fps = 30;
    s.bitrate_mbps = 4;
    s.replay_seconds = 5;
    s.sound_cues = false;
    ASSERT_TRUE(settings::save_settings(s));
    window_ = client_->create({.title = "Pelko fixture", .width = 320, .height = 240, .x = 40, .y = 40});
    ASSERT_NE(window_, 0u);
    painting_ = true;
    painter_ = std::thread([this] {
      std::uint32_t rgb = 0x102030;
      while (painting_) {
        client_->fill(window_, rgb);
        rgb = (rgb * 2654435761u) & 0xffffff;
        std::this_thread::sleep_for(40ms);
      }
    });
  }
  void TearDown() override {
    painting_ = false;
    if (painter_.joinable()) painter_.join();
    session::stop_sessions_at_exit();
    std::filesystem::remove_all(root_);
  }

  static inline fakes::Xvfb* xvfb_ = nullptr;
  static inline fakes::ScopedDisplay* display_ = nullptr;
  static inline fakes::XClientFixture* client_ = nullptr;
  static inline fakes::PulseServer* pulse_ = nullptr;
  std::filesystem::path root_;
  std::uint32_t window_ = 0;
  std::atomic<bool> painting_{false};
  std::thread painter_;
};

TEST_F(SessionsEndToEnd, ReplayBufferSavesAClipOfOneToTwoWindowsWithSoundSidecarAndThumbnail) {
  pid_t player = pulse_->start_player({.frequency_hz = 440});
  ASSERT_GT(player, 0);
  ASSERT_TRUE(pulse_->wait_for_sink_input(player));

  auto started = session::start_replay("display:1");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["running"], true);
  EXPECT_EQ((*started)["targetName"], "Screen 1");
  std::this_thread::sleep_for(7s);  // past one replay window
  auto status = session::replay_status_snapshot();
  EXPECT_GT(status["frames"].get<std::uint64_t>(), 30u);
  EXPECT_GE(status["bufferedSecs"].get<double>(), 5.0);
  ASSERT_TRUE(session::request_replay_save());
  std::this_thread::sleep_for(200ms);
  std::string clip;
  for (int i = 0; i < 200; ++i) {
    auto s = session::replay_status_snapshot();
    if (s["saving"] == false && s["lastSaved"].is_string() && s["lastSaved"] != status["lastSaved"]) {
      clip = s["lastSaved"];
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(clip.empty()) << session::replay_status_snapshot().dump();
  ASSERT_TRUE(session::stop_replay());

  auto probe = ffprobe(clip);
  ASSERT_TRUE(probe.is_object());
  const double duration = std::stod(probe["format"]["duration"].get<std::string>());
  EXPECT_GE(duration, 4.5);
  EXPECT_LE(duration, 10.5);
  const auto* video = stream_of(probe, "video");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ((*video)["codec_name"], "h264");
  EXPECT_EQ((*video)["width"], 640);
  EXPECT_EQ((*video)["height"], 360);
  const auto* audio = stream_of(probe, "audio");
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ((*audio)["codec_name"], "aac");

  auto base = std::filesystem::path(clip).replace_extension();
  auto meta = fs::read_file(base.string() + ".json");
  ASSERT_TRUE(meta);
  auto j = nlohmann::ordered_json::parse(*meta);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"target", "kind", "process", "width", "height", "fps", "codec",
                                            "durationSecs", "createdAtMs"}));
  EXPECT_EQ(j["target"], "Screen 1");
  EXPECT_EQ(j["codec"], "H.264");
  EXPECT_EQ(meta->find("\n}"), meta->size() - 2);  // indented, no final line break
  auto thumb = ffprobe(base.string() + ".jpg");
  ASSERT_TRUE(thumb.is_object());
  EXPECT_EQ((*stream_of(thumb, "video"))["codec_name"], "mjpeg");
  pulse_->stop_process(player);
}

TEST_F(SessionsEndToEnd, RecordingOfAWindowWritesTheFileAndItsSidecar) {
  auto started = session::start_recording("window:" + std::to_string(window_));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["targetName"], "Pelko fixture");
  EXPECT_EQ((*started)["width"], 320);
  EXPECT_TRUE(session::is_recording_active());
  EXPECT_EQ(session::start_replay("display:1").error(), "stop the recording first; both cannot encode at once");
  EXPECT_EQ(session::start_recording("display:1").error(), "a recording is already running");
  std::this_thread::sleep_for(3s);
  auto status = session::recording_status();
  EXPECT_EQ(status["recording"], true);
  EXPECT_GT(status["frames"].get<std::uint64_t>(), 10u);
  auto stopped = session::stop_recording();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(session::stop_recording().error(), "no recording is running");
  const std::string path = (*stopped)["path"];
  auto probe = ffprobe(path);
  ASSERT_TRUE(probe.is_object());
  const double duration = std::stod(probe["format"]["duration"].get<std::string>());
  EXPECT_GE(duration, 2.0);
  EXPECT_LE(duration, 4.5);
  EXPECT_EQ((*stream_of(probe, "video"))["width"], 320);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(path).replace_extension(".json")));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(path).replace_extension(".jpg")));
}

double stream_duration(const nlohmann::json& probe, const std::string& type) {
  const auto* stream = stream_of(probe, type);
  return stream == nullptr ? -1.0 : std::stod(stream->value("duration", "-1"));
}

std::string wait_for_new_clip(const nlohmann::json& before) {
  for (int i = 0; i < 100; ++i) {
    auto s = session::replay_status_snapshot();
    if (s["saving"] == false && s["lastSaved"].is_string() && s["lastSaved"] != before["lastSaved"]) return s["lastSaved"];
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

int clips_in(const std::filesystem::path& folder) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) n += e.path().extension() == ".mp4";
  return n;
}

// Nothing changes on screen: time still passes for saves, segments and the clip's length,
// and a save asked for just before the stop is still written.
TEST_F(SessionsEndToEnd, AStillScreenStillSavesClipsAsLongAsTheTimeBuffered) {
  painting_ = false;
  painter_.join();
  pid_t player = pulse_->start_player({.frequency_hz = 440});
  ASSERT_GT(player, 0);
  ASSERT_TRUE(pulse_->wait_for_sink_input(player));
  auto started = session::start_replay("display:1");
  ASSERT_TRUE(started) << started.error();
  std::this_thread::sleep_for(7s);
  auto status = session::replay_status_snapshot();
  EXPECT_GE(status["bufferedSecs"].get<double>(), 5.0);
  ASSERT_TRUE(session::request_replay_save());
  const std::string clip = wait_for_new_clip(status);
  ASSERT_FALSE(clip.empty()) << session::replay_status_snapshot().dump();

  auto probe = ffprobe(clip);
  ASSERT_TRUE(probe.is_object());
  const double video = stream_duration(probe, "video");
  const double audio = stream_duration(probe, "audio");
  EXPECT_GE(video, 4.5);  // the rotation keeps one to two windows of 5 s
  EXPECT_LE(video, 10.5);
  EXPECT_NEAR(video, audio, 1.0 / 30 + 0.005);

  ASSERT_TRUE(session::request_replay_save());
  ASSERT_TRUE(session::stop_replay());
  session::stop_sessions_at_exit();  // waits for the save it served
  EXPECT_EQ(clips_in(root_ / "clips"), 2);
  pulse_->stop_process(player);
}

TEST_F(SessionsEndToEnd, ARecordingOfAStillScreenHasVideoAsLongAsItsAudio) {
  painting_ = false;
  painter_.join();
  pid_t player = pulse_->start_player({.frequency_hz = 440});
  ASSERT_GT(player, 0);
  ASSERT_TRUE(pulse_->wait_for_sink_input(player));
  auto started = session::start_recording("display:1");
  ASSERT_TRUE(started) << started.error();
  std::this_thread::sleep_for(3s);
  auto stopped = session::stop_recording();
  ASSERT_TRUE(stopped) << stopped.error();
  auto probe = ffprobe((*stopped)["path"].get<std::string>());
  ASSERT_TRUE(probe.is_object());
  const double video = stream_duration(probe, "video");
  EXPECT_GE(video, 2.5);
  EXPECT_NEAR(video, stream_duration(probe, "audio"), 1.0 / 30 + 0.005);
  pulse_->stop_process(player);
}

TEST_F(SessionsEndToEnd, RefusalsBeforeAnythingStarts) {
  EXPECT_EQ(session::request_replay_save().error(), "the replay buffer is not running");
  EXPECT_EQ(session::start_replay("window:1").error(), "that window is no longer available");
  EXPECT_EQ(session::start_replay("display:9").error(), "Failed to find the specified monitor.");
  EXPECT_EQ(session::start_recording("screen:1").error(), "unknown target kind: screen");
  auto status = session::replay_status_snapshot();
  EXPECT_EQ(json::to_compact(status),
            R"({"running":false,"targetName":"","bufferedSecs":0.0,"windowSecs":5,"bytes":0,"frames":0,)"
            R"("saving":false,"lastSaved":null,"problem":null})");
  EXPECT_EQ(json::to_compact(session::recording_status()),
            R"({"recording":false,"targetName":"","path":"","elapsedSecs":0.0,"frames":0,"liveFps":0.0,)"
            R"("sizeBytes":0,"audioNote":null})");
  // A failed recording start leaves no file behind.
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "clips"));
}

}  // namespace
