// The replay buffer and the recording end to end: a real X server with a changing
// picture, a private audio server playing a tone, the real encoders, files checked
// with ffprobe.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "fakes/pulse_server.h"
#include "fakes/session_bus.h"
#include "fakes/shortcuts_portal.h"
#include "fakes/xvfb.h"
#include "harness.h"
#include "base/fs.h"
#include "features/hotkeys/hotkeys.h"
#include "features/session/clip_files.h"
#include "features/session/sessions.h"
#include "features/settings/settings.h"
#include "rpc/session.h"
#include "unit/features/hotkeys/fakes.h"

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
    ASSERT_TRUE(settings_store.save(s));
    sessions_ = std::make_unique<session::Sessions>(
        settings_store, session::media_encoder_factory(std::make_shared<encoders::HardwareProbe>()),
        session::system_session_clock(), sound_cues_, audio_levels_);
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
    if (sessions_) sessions_->stop_at_exit();
    sessions_.reset();
    std::filesystem::remove_all(root_);
  }

  session::Sessions& sessions() { return *sessions_; }

  static inline fakes::Xvfb* xvfb_ = nullptr;
  static inline fakes::ScopedDisplay* display_ = nullptr;
  static inline fakes::XClientFixture* client_ = nullptr;
  static inline fakes::PulseServer* pulse_ = nullptr;
  settings::SettingsStore settings_store;
  std::filesystem::path root_;
  cues::SoundCues sound_cues_{settings_store};
  audio::LevelMap audio_levels_;
  std::unique_ptr<session::Sessions> sessions_;
  std::uint32_t window_ = 0;
  std::atomic<bool> painting_{false};
  std::thread painter_;
};

TEST_F(SessionsEndToEnd, ReplayBufferSavesAClipOfOneToTwoWindowsWithSoundSidecarAndThumbnail) {
  pid_t player = pulse_->start_player({.frequency_hz = 440});
  ASSERT_GT(player, 0);
  ASSERT_TRUE(pulse_->wait_for_sink_input(player));

  auto started = sessions().start_replay("display:1");
  ASSERT_TRUE(started) << session::start_error_text(started.error());
  EXPECT_EQ((*started)["running"], true);
  EXPECT_EQ((*started)["targetName"], "Screen 1");
  std::this_thread::sleep_for(7s);  // past one replay window
  auto status = sessions().replay_status_snapshot();
  EXPECT_GT(status["frames"].get<std::uint64_t>(), 30u);
  EXPECT_GE(status["bufferedSecs"].get<double>(), 5.0);
  ASSERT_TRUE(sessions().request_replay_save());
  std::this_thread::sleep_for(200ms);
  std::string clip;
  for (int i = 0; i < 200; ++i) {
    auto s = sessions().replay_status_snapshot();
    if (s["saving"] == false && s["lastSaved"].is_string() && s["lastSaved"] != status["lastSaved"]) {
      clip = s["lastSaved"];
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(clip.empty()) << sessions().replay_status_snapshot().dump();
  ASSERT_TRUE(sessions().stop_replay());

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

// The save-clip shortcut as a Wayland desktop delivers it: the portal's Activated
// signal asks the running buffer for a clip, and the page hears of it at once.
TEST_F(SessionsEndToEnd, ThePortalsSaveClipShortcutSavesAClipOfTheRunningBuffer) {
  fakes::PrivateSessionBus bus("e2e-portal");
  ASSERT_TRUE(bus.ok());
  fakes::ShortcutsPortal portal(bus.address());
  ASSERT_TRUE(portal.serving());
  std::string why_not;
  auto facility = hotkeys::make_portal_shortcut_facility(why_not);
  ASSERT_TRUE(facility) << why_not;
  hotkeys::HotkeyBinder binder{[this] { return sessions().request_replay_save(); }, std::move(facility)};
  hotkeys::testing::RecordingEvents events;
  host::AppHandle app;
  app.events = &events;
  ASSERT_TRUE(binder.bind(app, settings_store.load()));
  auto pump_until = [](const std::function<bool()>& done) {
    for (auto give_up = std::chrono::steady_clock::now() + 30s; !done();) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(5ms);
    }
    return true;
  };

  portal.activate("save-clip");
  ASSERT_TRUE(pump_until([&] { return events.sent.size() == 1; }));
  EXPECT_EQ(events.sent[0].name, "hotkey:saved-clip");
  EXPECT_EQ(events.sent[0].payload, json::Json("the replay buffer is not running"));

  auto started = sessions().start_replay("display:1");
  ASSERT_TRUE(started) << session::start_error_text(started.error());
  std::this_thread::sleep_for(3s);
  const auto before = sessions().replay_status_snapshot()["lastSaved"];
  portal.activate("save-clip");
  portal.deactivate("save-clip");
  ASSERT_TRUE(pump_until([&] { return events.sent.size() == 2; }));
  EXPECT_EQ(events.sent[1].name, "hotkey:saved-clip");
  EXPECT_TRUE(events.sent[1].payload.is_null());
  std::string clip;
  ASSERT_TRUE(pump_until([&] {
    auto s = sessions().replay_status_snapshot();
    if (s["saving"] == false && s["lastSaved"].is_string() && s["lastSaved"] != before) clip = s["lastSaved"];
    return !clip.empty();
  })) << sessions().replay_status_snapshot().dump();
  ASSERT_TRUE(sessions().stop_replay());
  auto probe = ffprobe(clip);
  ASSERT_TRUE(probe.is_object());
  EXPECT_GE(std::stod(probe["format"]["duration"].get<std::string>()), 2.0);
  EXPECT_EQ(events.sent.size(), 2u);
}

TEST_F(SessionsEndToEnd, RecordingOfAWindowWritesTheFileAndItsSidecar) {
  auto started = sessions().start_recording("window:" + std::to_string(window_));
  ASSERT_TRUE(started) << session::start_error_text(started.error());
  EXPECT_EQ((*started)["targetName"], "Pelko fixture");
  EXPECT_EQ((*started)["width"], 320);
  EXPECT_TRUE(sessions().is_recording_active());
  EXPECT_EQ(session::start_error_text(sessions().start_replay("display:1").error()),
            "stop the recording first; both cannot encode at once");
  EXPECT_EQ(session::start_error_text(sessions().start_recording("display:1").error()),
            "a recording is already running");
  std::this_thread::sleep_for(3s);
  auto status = sessions().recording_status();
  EXPECT_EQ(status["recording"], true);
  EXPECT_GT(status["frames"].get<std::uint64_t>(), 10u);
  auto stopped = sessions().stop_recording();
  ASSERT_TRUE(stopped) << session::stop_error_text(stopped.error());
  EXPECT_EQ(session::stop_error_text(sessions().stop_recording().error()), "no recording is running");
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

std::string wait_for_new_clip(session::Sessions& sessions, const nlohmann::json& before) {
  for (int i = 0; i < 100; ++i) {
    auto s = sessions.replay_status_snapshot();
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
  auto started = sessions().start_replay("display:1");
  ASSERT_TRUE(started) << session::start_error_text(started.error());
  std::this_thread::sleep_for(7s);
  auto status = sessions().replay_status_snapshot();
  EXPECT_GE(status["bufferedSecs"].get<double>(), 5.0);
  ASSERT_TRUE(sessions().request_replay_save());
  const std::string clip = wait_for_new_clip(sessions(), status);
  ASSERT_FALSE(clip.empty()) << sessions().replay_status_snapshot().dump();

  auto probe = ffprobe(clip);
  ASSERT_TRUE(probe.is_object());
  const double video = stream_duration(probe, "video");
  const double audio = stream_duration(probe, "audio");
  EXPECT_GE(video, 4.5);  // the rotation keeps one to two windows of 5 s
  EXPECT_LE(video, 10.5);
  EXPECT_NEAR(video, audio, 1.0 / 30 + 0.005);

  ASSERT_TRUE(sessions().request_replay_save());
  ASSERT_TRUE(sessions().stop_replay());
  sessions().stop_at_exit();  // waits for the save it served
  EXPECT_EQ(clips_in(root_ / "clips"), 2);
  pulse_->stop_process(player);
}

TEST_F(SessionsEndToEnd, ARecordingOfAStillScreenHasVideoAsLongAsItsAudio) {
  painting_ = false;
  painter_.join();
  pid_t player = pulse_->start_player({.frequency_hz = 440});
  ASSERT_GT(player, 0);
  ASSERT_TRUE(pulse_->wait_for_sink_input(player));
  auto started = sessions().start_recording("display:1");
  ASSERT_TRUE(started) << session::start_error_text(started.error());
  std::this_thread::sleep_for(3s);
  auto stopped = sessions().stop_recording();
  ASSERT_TRUE(stopped) << session::stop_error_text(stopped.error());
  auto probe = ffprobe((*stopped)["path"].get<std::string>());
  ASSERT_TRUE(probe.is_object());
  const double video = stream_duration(probe, "video");
  EXPECT_GE(video, 2.5);
  EXPECT_NEAR(video, stream_duration(probe, "audio"), 1.0 / 30 + 0.005);
  pulse_->stop_process(player);
}

// Each Sessions object has its own slots: a buffer running in one is not seen by another.
TEST_F(SessionsEndToEnd, TwoSessionsObjectsShareNoSlot) {
  session::Sessions other(settings_store, session::media_encoder_factory(std::make_shared<encoders::HardwareProbe>()),
                          session::system_session_clock(), sound_cues_, audio_levels_);
  auto started = sessions().start_replay("display:1");
  ASSERT_TRUE(started) << session::start_error_text(started.error());
  EXPECT_TRUE(sessions().is_replay_running());
  EXPECT_FALSE(other.is_replay_running());
  EXPECT_EQ(other.replay_status_snapshot()["running"], false);
  EXPECT_EQ(other.request_replay_save().error(), "the replay buffer is not running");
  EXPECT_EQ(session::stop_error_text(other.stop_recording().error()), "no recording is running");
  other.stop_at_exit();
  EXPECT_TRUE(sessions().is_replay_running());
  EXPECT_TRUE(sessions().stop_replay());
}

TEST_F(SessionsEndToEnd, RefusalsBeforeAnythingStarts) {
  EXPECT_EQ(sessions().request_replay_save().error(), "the replay buffer is not running");
  EXPECT_EQ(session::start_error_text(sessions().start_replay("window:1").error()),
            "that window is no longer available");
  EXPECT_EQ(session::start_error_text(sessions().start_replay("display:9").error()),
            "Failed to find the specified monitor.");
  EXPECT_EQ(session::start_error_text(sessions().start_recording("screen:1").error()),
            "unknown target kind: screen");
  auto status = sessions().replay_status_snapshot();
  EXPECT_EQ(json::to_compact(status),
            R"({"running":false,"targetName":"","bufferedSecs":0.0,"windowSecs":5,"bytes":0,"frames":0,)"
            R"("saving":false,"lastSaved":null,"problem":null})");
  EXPECT_EQ(json::to_compact(sessions().recording_status()),
            R"({"recording":false,"targetName":"","path":"","elapsedSecs":0.0,"frames":0,"liveFps":0.0,)"
            R"("sizeBytes":0,"audioNote":null})");
  // A failed recording start leaves no file behind.
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "clips"));
}

}  // namespace

namespace {

// Presses the keys together and lets them go, as a user does; the X server routes the
// chord to whoever grabbed it.
void press_chord(const std::vector<xcb_keysym_t>& keys) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return xcb_disconnect(c);
  xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  std::vector<xcb_keycode_t> codes;
  for (auto key : keys) {
    xcb_keycode_t* found = xcb_key_symbols_get_keycode(symbols, key);
    codes.push_back(found ? found[0] : 0);
    free(found);
  }
  for (auto code : codes) xcb_test_fake_input(c, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, root, 0, 0, 0);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it)
    xcb_test_fake_input(c, XCB_KEY_RELEASE, *it, XCB_CURRENT_TIME, root, 0, 0, 0);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the server has them
  xcb_key_symbols_free(symbols);
  xcb_disconnect(c);
}

std::optional<std::filesystem::path> first_mp4(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().extension() == ".mp4") return e.path();
  return std::nullopt;
}

}  // namespace

// The real program records the display from its hotkey (Alt+F9) and is ended from
// outside: log-out's SIGTERM finishes the recording as closing the window does; a
// hard kill still leaves a file that plays up to its last fragment.
TEST_F(SessionsEndToEnd, TheProgramEndedFromOutsideLeavesAPlayableRecording) {
  auto s = settings_store.load();
  s.replay_target_id = "display:1";
  ASSERT_TRUE(settings_store.save(s));
  pid_t player = pulse_->start_player({.frequency_hz = 440, .seconds = 120});
  ASSERT_GT(player, 0);
  ASSERT_TRUE(pulse_->wait_for_sink_input(player));
  const std::map<std::string, std::string> env = {
      {"DISPLAY", xvfb_->display()},
      {"HOME", root_.string()},
      {"XDG_DATA_HOME", (root_ / "data").string()},
      {"XDG_CACHE_HOME", (root_ / "cache").string()},
      {"GST_REGISTRY", std::string(PELKO_BINARY_DIR) + "/e2e-gstreamer-registry.bin"},
      {"NO_AT_BRIDGE", "1"},
      {"WAYLAND_DISPLAY", ""},
  };
  const auto clips = root_ / "clips";
  struct Case {
    int signal;
    bool output_gone;  // the reader of its output (a terminal, a journal) went away first
    double most_lost_secs;  // of the time recorded
    bool sidecar;
  };
  for (const Case& c : {Case{SIGTERM, false, 1.5, true}, Case{SIGTERM, true, 1.5, true},
                        Case{SIGKILL, false, 3.0, false}}) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.output_gone ? ", output gone" : ""));
    for (const auto& e : std::filesystem::directory_iterator(clips)) std::filesystem::remove(e.path());
    const auto log = root_ / ("app-" + std::to_string(c.signal) + (c.output_gone ? ".fifo" : ".log"));
    // Output into a pipe: read while the recording starts, then its reader closes.
    int reader = -1;
    std::string said;
    if (c.output_gone) {
      ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
      reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
    }
    auto drain = [&] {
      char buffer[4096];
      for (ssize_t n; reader >= 0 && (n = ::read(reader, buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(n));
    };
    auto output = [&] { return c.output_gone ? said : e2e::read_text(log); };
    e2e::Child app({std::string(PELKO_BINARY_DIR) + "/pelko-clips"}, env, log);
    // The hotkeys are bound once the page has set up; pressed until a recording starts.
    std::optional<std::filesystem::path> recording;
    for (int i = 0; i < 600 && !recording; ++i) {
      if (i % 30 == 0) press_chord({0xffe9 /* Alt_L */, 0xffc6 /* F9 */});
      std::this_thread::sleep_for(100ms);
      drain();
      recording = first_mp4(clips);
    }
    ASSERT_TRUE(recording) << output();
    if (reader >= 0) {
      drain();
      ::close(std::exchange(reader, -1));
    }
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(8s);
    ASSERT_EQ(::kill(app.pid(), c.signal), 0);
    const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto status = app.wait_for_exit(60s);
    ASSERT_TRUE(status) << output();
    EXPECT_EQ(*status, 128 + c.signal) << "ended by the signal, as the parent asked" << output();

    auto probe = ffprobe(*recording);
    ASSERT_TRUE(probe.is_object()) << "does not play";
    ASSERT_NE(stream_of(probe, "video"), nullptr);
    ASSERT_NE(stream_of(probe, "audio"), nullptr);
    const double duration = std::stod(probe["format"]["duration"].get<std::string>());
    EXPECT_GE(duration, recorded - c.most_lost_secs);
    EXPECT_LE(duration, recorded + 1.0);
    EXPECT_EQ(std::filesystem::exists(session::with_extension(*recording, "json")), c.sidecar);
    EXPECT_TRUE(std::filesystem::exists(session::with_extension(*recording, "jpg")));
  }
  pulse_->stop_process(player);
}
