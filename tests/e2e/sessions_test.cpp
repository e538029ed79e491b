// The replay buffer and the recording end to end: a real X server with a changing
// picture, a private audio server playing a tone, the real encoders, files checked
// with ffprobe.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <expected>
#include <fstream>
#include <functional>
#include <map>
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
#include "session_replies.h"
#include "session_support.h"
#include "unit/features/hotkeys/fakes.h"

using namespace pelko;
using namespace std::chrono_literals;
using e2e::ffprobe, e2e::make_sessions, e2e::save_test_settings;

namespace {

const nlohmann::json* stream_of(const nlohmann::json& probe, const std::string& type) {
  for (const auto& s : probe["streams"])
    if (s.value("codec_type", "") == type) return &s;
  return nullptr;
}

// Polls the buffer's status until `holds` says yes; the last status either way.
nlohmann::json wait_for_status(session::Sessions& sessions, const std::function<bool(const nlohmann::json&)>& holds,
                               std::chrono::seconds limit) {
  auto status = replies::replay_status(sessions);
  for (auto until = std::chrono::steady_clock::now() + limit;
       !holds(status) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    status = replies::replay_status(sessions);
  }
  return status;
}

// The clip a save wrote since the status said `saved_before` as its last, once the save
// has ended; empty until then.
std::string new_clip(const nlohmann::json& status, const nlohmann::json& saved_before) {
  if (status["saving"] == false && status["lastSaved"].is_string() && status["lastSaved"] != saved_before)
    return status["lastSaved"];
  return {};
}

// Waits for a save asked for after `before` to write its clip; its path, or empty.
std::string wait_for_new_clip(session::Sessions& sessions, const nlohmann::json& before) {
  return new_clip(
      wait_for_status(
          sessions, [&](const nlohmann::json& s) { return !new_clip(s, before["lastSaved"]).empty(); }, 20s),
      before["lastSaved"]);
}

// Waits for the save asked for after `before` to end, with a clip or a problem; its status then.
nlohmann::json wait_for_save_end(session::Sessions& sessions, const nlohmann::json& before) {
  // The buffer takes up the request within its next serve; a problem that stood before
  // the save (a closed window) must not end the wait.
  std::this_thread::sleep_for(100ms);
  return wait_for_status(
      sessions,
      [&](const nlohmann::json& s) {
        return s["saving"] != true && (s["lastSaved"] != before["lastSaved"] ||
                                       (s["problem"].is_string() && s["problem"] != before["problem"]));
      },
      30s);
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
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ASSERT_TRUE(save_test_settings(settings_store, root_ / "clips"));
    sessions_ = make_sessions(settings_store, sound_cues_, audio_levels_);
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
  // What the real program is started with: this X server, a home of its own.
  std::map<std::string, std::string> program_env() const {
    return {
        {"DISPLAY", xvfb_->display()},
        {"HOME", root_.string()},
        {"XDG_DATA_HOME", (root_ / "data").string()},
        {"XDG_CACHE_HOME", (root_ / "cache").string()},
        {"GST_REGISTRY", std::string(PELKO_BINARY_DIR) + "/e2e-gstreamer-registry.bin"},
        {"NO_AT_BRIDGE", "1"},
        {"WAYLAND_DISPLAY", ""},
    };
  }

  static inline fakes::Xvfb* xvfb_ = nullptr;
  static inline fakes::ScopedDisplay* display_ = nullptr;
  static inline fakes::XClientFixture* client_ = nullptr;
  static inline fakes::PulseServer* pulse_ = nullptr;
  settings::SettingsStore settings_store;
  std::filesystem::path root_;
  session::SoundCues sound_cues_{settings_store};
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

  auto started = replies::start_replay(sessions(), "display:1");
  ASSERT_TRUE(started) << rpc::start_error_text(started.error());
  EXPECT_EQ((*started)["running"], true);
  EXPECT_EQ((*started)["targetName"], "Screen 1");
  std::this_thread::sleep_for(7s);  // past one replay window
  auto status = replies::replay_status(sessions());
  EXPECT_GT(status["frames"].get<std::uint64_t>(), 30u);
  EXPECT_GE(status["bufferedSecs"].get<double>(), 5.0);
  ASSERT_TRUE(sessions().request_replay_save());
  const std::string clip = wait_for_new_clip(sessions(), status);
  ASSERT_FALSE(clip.empty()) << replies::replay_status(sessions()).dump();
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
  host_api::AppHandle app;
  app.events = &events;
  ASSERT_TRUE(binder.bind(app, settings_store.load()));
  auto pump_until = [](const std::function<bool()>& done) {
    for (auto give_up = std::chrono::steady_clock::now() + 30s; !done();) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      while (g_main_context_iteration(nullptr, FALSE)) {}
      std::this_thread::sleep_for(5ms);
    }
    return true;
  };

  portal.activate("save-clip");
  ASSERT_TRUE(pump_until([&] { return events.sent.size() == 1; }));
  EXPECT_EQ(events.sent[0].name, "hotkey:saved-clip");
  EXPECT_EQ(events.sent[0].payload, json::Json("the replay buffer is not running"));

  auto started = replies::start_replay(sessions(), "display:1");
  ASSERT_TRUE(started) << rpc::start_error_text(started.error());
  std::this_thread::sleep_for(3s);
  const auto before = replies::replay_status(sessions())["lastSaved"];
  portal.activate("save-clip");
  portal.deactivate("save-clip");
  ASSERT_TRUE(pump_until([&] { return events.sent.size() == 2; }));
  EXPECT_EQ(events.sent[1].name, "hotkey:saved-clip");
  EXPECT_TRUE(events.sent[1].payload.is_null());
  std::string clip;
  ASSERT_TRUE(pump_until([&] { return !(clip = new_clip(replies::replay_status(sessions()), before)).empty(); }))
      << replies::replay_status(sessions()).dump();
  ASSERT_TRUE(sessions().stop_replay());
  auto probe = ffprobe(clip);
  ASSERT_TRUE(probe.is_object());
  EXPECT_GE(std::stod(probe["format"]["duration"].get<std::string>()), 2.0);
  EXPECT_EQ(events.sent.size(), 2u);
}

TEST_F(SessionsEndToEnd, RecordingOfAWindowWritesTheFileAndItsSidecar) {
  auto started = replies::start_recording(sessions(), "window:" + std::to_string(window_));
  ASSERT_TRUE(started) << rpc::start_error_text(started.error());
  EXPECT_EQ((*started)["targetName"], "Pelko fixture");
  EXPECT_EQ((*started)["width"], 320);
  EXPECT_TRUE(sessions().is_recording_active());
  EXPECT_EQ(rpc::start_error_text(replies::start_replay(sessions(), "display:1").error()),
            "stop the recording first; both cannot encode at once");
  EXPECT_EQ(rpc::start_error_text(replies::start_recording(sessions(), "display:1").error()),
            "a recording is already running");
  std::this_thread::sleep_for(3s);
  auto status = replies::recording_status(sessions());
  EXPECT_EQ(status["recording"], true);
  EXPECT_GT(status["frames"].get<std::uint64_t>(), 10u);
  auto stopped = replies::stop_recording(sessions());
  ASSERT_TRUE(stopped) << rpc::stop_error_text(stopped.error());
  EXPECT_EQ(rpc::stop_error_text(replies::stop_recording(sessions()).error()), "no recording is running");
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
  auto started = replies::start_replay(sessions(), "display:1");
  ASSERT_TRUE(started) << rpc::start_error_text(started.error());
  std::this_thread::sleep_for(7s);
  auto status = replies::replay_status(sessions());
  EXPECT_GE(status["bufferedSecs"].get<double>(), 5.0);
  ASSERT_TRUE(sessions().request_replay_save());
  const std::string clip = wait_for_new_clip(sessions(), status);
  ASSERT_FALSE(clip.empty()) << replies::replay_status(sessions()).dump();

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
  auto started = replies::start_recording(sessions(), "display:1");
  ASSERT_TRUE(started) << rpc::start_error_text(started.error());
  std::this_thread::sleep_for(3s);
  auto stopped = replies::stop_recording(sessions());
  ASSERT_TRUE(stopped) << rpc::stop_error_text(stopped.error());
  auto probe = ffprobe((*stopped)["path"].get<std::string>());
  ASSERT_TRUE(probe.is_object());
  const double video = stream_duration(probe, "video");
  EXPECT_GE(video, 2.5);
  EXPECT_NEAR(video, stream_duration(probe, "audio"), 1.0 / 30 + 0.005);
  pulse_->stop_process(player);
}

// Each Sessions object has its own slots: a buffer running in one is not seen by another.
TEST_F(SessionsEndToEnd, TwoSessionsObjectsShareNoSlot) {
  session::Sessions other(settings_store, session::media_encoder_factory(std::make_shared<media::HardwareProbe>()),
                          session::system_session_clock(), sound_cues_, audio_levels_);
  auto started = replies::start_replay(sessions(), "display:1");
  ASSERT_TRUE(started) << rpc::start_error_text(started.error());
  EXPECT_TRUE(sessions().is_replay_running());
  EXPECT_FALSE(other.is_replay_running());
  EXPECT_EQ(replies::replay_status(other)["running"], false);
  EXPECT_EQ(other.request_replay_save().error(), "the replay buffer is not running");
  EXPECT_EQ(rpc::stop_error_text(replies::stop_recording(other).error()), "no recording is running");
  other.stop_at_exit();
  EXPECT_TRUE(sessions().is_replay_running());
  EXPECT_TRUE(sessions().stop_replay());
}

TEST_F(SessionsEndToEnd, RefusalsBeforeAnythingStarts) {
  EXPECT_EQ(sessions().request_replay_save().error(), "the replay buffer is not running");
  EXPECT_EQ(rpc::start_error_text(replies::start_replay(sessions(), "window:1").error()),
            "that window is no longer available");
  EXPECT_EQ(rpc::start_error_text(replies::start_replay(sessions(), "display:9").error()),
            "Failed to find the specified monitor.");
  EXPECT_EQ(rpc::start_error_text(replies::start_recording(sessions(), "screen:1").error()),
            "unknown target kind: screen");
  auto status = replies::replay_status(sessions());
  EXPECT_EQ(json::to_compact(status),
            R"({"running":false,"targetName":"","bufferedSecs":0.0,"windowSecs":5,"bytes":0,"frames":0,)"
            R"("saving":false,"lastSaved":null,"problem":null})");
  EXPECT_EQ(json::to_compact(replies::recording_status(sessions())),
            R"({"recording":false,"targetName":"","path":"","elapsedSecs":0.0,"frames":0,"liveFps":0.0,)"
            R"("sizeBytes":0,"audioNote":null,"problem":null})");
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
  const auto env = program_env();
  const auto clips = root_ / "clips";
  struct Case {
    int signal;
    bool output_gone;       // the reader of its output (a terminal, a journal) went away first
    double most_lost_secs;  // of the time recorded
    bool sidecar;
  };
  for (const Case& c :
       {Case{SIGTERM, false, 1.5, true}, Case{SIGTERM, true, 1.5, true}, Case{SIGKILL, false, 3.0, false}}) {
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

// An X server that goes (it crashed, the session ended) takes the window with it; the
// program says so in its log rather than vanishing without a word.
TEST_F(SessionsEndToEnd, TheProgramWhoseXServerGoesSaysSoAndEnds) {
  fakes::Xvfb own(640, 360);
  ASSERT_TRUE(own.ok());
  auto env = program_env();
  env["DISPLAY"] = own.display();
  const auto log = root_ / "app-display-lost.log";
  e2e::Child app({std::string(PELKO_BINARY_DIR) + "/pelko-clips"}, env, log);
  bool loaded = false;
  for (int i = 0; i < 1200 && !loaded; ++i) {
    std::this_thread::sleep_for(100ms);
    loaded = e2e::read_text(log).find("the page has loaded") != std::string::npos;
  }
  ASSERT_TRUE(loaded) << e2e::read_text(log);
  ::kill(own.pid(), SIGKILL);
  own.stop();
  auto status = app.wait_for_exit(60s);
  ASSERT_TRUE(status) << e2e::read_text(log);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(e2e::read_text(log).find("the connection to the X server " + own.display() + " was lost"),
            std::string::npos)
      << e2e::read_text(log);
}

namespace {

// Saves the page cannot see: writes refused in the clip folder the way a player's
// machine refuses them (an immutable folder gives EPERM even to root; else the mode).
bool block_writes(const std::filesystem::path& folder, bool blocked) {
  const bool root = ::geteuid() == 0;
  if (root) {
    if (!e2e::run_to_completion({"chattr", blocked ? "+i" : "-i", folder.string()})) return false;
  } else {
    std::filesystem::permissions(folder, blocked
                                             ? std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec
                                             : std::filesystem::perms::owner_all);
  }
  const auto probe = folder / ".probe";
  const bool writable = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600) >= 0;
  std::filesystem::remove(probe);
  return writable != blocked;
}

// A window of the fixture client that changes colour every 40 ms until `close`, which
// destroys it (as a game that quits); the destructor closes it too.
class PaintedWindow {
 public:
  explicit PaintedWindow(fakes::XClientFixture& client) : client_(client) {
    id = client_.create({.title = "Pelko game", .width = 320, .height = 240, .x = 60, .y = 60});
    painter_ = std::thread([this] {
      for (std::uint32_t rgb = 0x302010; paint_; rgb = (rgb * 2654435761u) & 0xffffff) {
        client_.fill(id, rgb);
        std::this_thread::sleep_for(40ms);
      }
    });
  }
  ~PaintedWindow() { close(); }
  bool close() {
    paint_ = false;
    if (painter_.joinable()) painter_.join();
    return id != 0 && client_.destroy(std::exchange(id, 0));
  }
  std::uint32_t id = 0;

 private:
  fakes::XClientFixture& client_;
  std::atomic<bool> paint_{true};
  std::thread painter_;
};

double clip_secs(const std::string& clip) {
  auto probe = ffprobe(clip);
  if (!probe.is_object() || !probe["format"].contains("duration")) return -1;
  return std::stod(probe["format"]["duration"].get<std::string>());
}

// The root mean square of the clip's last `seconds` of sound (mono, full scale 1).
double ending_loudness(const std::filesystem::path& clip, double seconds) {
  auto r = fakes::PulseServer::run({"ffmpeg", "-v", "error", "-sseof", fmt::format("-{}", seconds), "-i", clip.string(),
                                    "-vn", "-ac", "1", "-ar", "48000", "-f", "s16le", "-"});
  if (r.status != 0 || r.out.size() < 2) return -1.0;
  double sum = 0;
  const std::size_t n = r.out.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(r.out[2 * i]) |
                                       (static_cast<std::uint8_t>(r.out[2 * i + 1]) << 8));
    sum += (v / 32768.0) * (v / 32768.0);
  }
  return std::sqrt(sum / static_cast<double>(n));
}

}  // namespace

// A save that the clip folder refuses keeps its footage in the buffer: once the player
// fixes the folder, or chooses another one, the next save still has the seconds from
// before the failure, and lands where the page lists clips now.
TEST_F(SessionsEndToEnd, AFailedSaveKeepsItsFootageForTheNextSave) {
  struct Case {
    const char* name;
    bool choose_another;  // else the refusing folder takes files again
  };
  const auto clips = root_ / "clips";
  // A failed check leaves no folder behind that the next run cannot remove.
  struct Unblock {
    std::filesystem::path folder;
    ~Unblock() { block_writes(folder, false); }
  } unblock{clips};
  for (const Case& c : {Case{"folder fixed", false}, Case{"another folder chosen", true}}) {
    SCOPED_TRACE(c.name);
    auto s = settings_store.load();
    s.clip_directory = clips.string();
    s.replay_seconds = 10;  // one window: no rotation drops the footage while the test runs
    ASSERT_TRUE(settings_store.save(s));
    auto started = replies::start_replay(sessions(), "display:1");
    ASSERT_TRUE(started) << rpc::start_error_text(started.error());
    std::this_thread::sleep_for(8s);
    if (!block_writes(clips, true)) GTEST_SKIP() << "this machine cannot refuse writes in " << clips;
    auto before = replies::replay_status(sessions());
    ASSERT_TRUE(sessions().request_replay_save());
    auto failed = wait_for_save_end(sessions(), before);
    if (!c.choose_another) {
      ASSERT_TRUE(block_writes(clips, false));
    }
    ASSERT_TRUE(failed["problem"].is_string()) << failed.dump();
    EXPECT_TRUE(failed["problem"].get<std::string>().starts_with("could not save the clip: ")) << failed.dump();
    EXPECT_EQ(failed["lastSaved"], before["lastSaved"]);
    std::this_thread::sleep_for(500ms);
    EXPECT_GE(replies::replay_status(sessions())["bufferedSecs"].get<double>(), 7.5);

    const auto other = root_ / "other clips";
    if (c.choose_another) {
      s.clip_directory = other.string();
      ASSERT_TRUE(settings_store.save(s));
    }
    ASSERT_TRUE(sessions().request_replay_save());
    auto saved = wait_for_save_end(sessions(), failed);
    if (c.choose_another) {
      ASSERT_TRUE(block_writes(clips, false));
    }
    ASSERT_TRUE(saved["lastSaved"].is_string()) << saved.dump();
    EXPECT_NE(saved["lastSaved"], before["lastSaved"]);
    EXPECT_TRUE(saved["problem"].is_null()) << saved.dump();
    EXPECT_EQ(std::filesystem::path(saved["lastSaved"].get<std::string>()).parent_path(),
              c.choose_another ? other : clips);
    EXPECT_GE(clip_secs(saved["lastSaved"]), 7.5);
    ASSERT_TRUE(sessions().stop_replay());
  }
}

// The game quits: what the buffer held stays saveable until the buffer is stopped, and a
// save accepted as the window goes is still written. Cases differ in when the save is
// asked for: `save_after_close_ms` < 0 is just before the close.
TEST_F(SessionsEndToEnd, AClosedWindowLeavesItsFootageSaveable) {
  painting_ = false;
  painter_.join();
  for (int save_after_close_ms : {-1, 1500}) {
    SCOPED_TRACE(save_after_close_ms);
    PaintedWindow game(*client_);
    ASSERT_NE(game.id, 0u);
    auto started = replies::start_replay(sessions(), "window:" + std::to_string(game.id));
    ASSERT_TRUE(started) << rpc::start_error_text(started.error());
    std::this_thread::sleep_for(4s);
    const auto before = replies::replay_status(sessions());
    if (save_after_close_ms < 0) {
      ASSERT_TRUE(sessions().request_replay_save());
    }
    ASSERT_TRUE(game.close());
    if (save_after_close_ms >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(save_after_close_ms));
      auto closed = replies::replay_status(sessions());
      EXPECT_EQ(closed["running"], true);
      EXPECT_EQ(closed["problem"], "the captured window was closed") << closed.dump();
      auto asked = sessions().request_replay_save();
      ASSERT_TRUE(asked) << asked.error();
    }
    auto saved = wait_for_save_end(sessions(), before);
    ASSERT_TRUE(saved["lastSaved"].is_string()) << saved.dump();
    EXPECT_EQ(saved["problem"], "the captured window was closed") << saved.dump();
    EXPECT_GE(clip_secs(saved["lastSaved"]), 3.0);
    ASSERT_TRUE(sessions().stop_replay());
  }
}

// Two instances on one folder save the same target in the same second: both clips land,
// the second under the next free name.
TEST_F(SessionsEndToEnd, TwoSavesInOneSecondBothLand) {
  session::Sessions other(settings_store, session::media_encoder_factory(std::make_shared<media::HardwareProbe>()),
                          session::system_session_clock(), sound_cues_, audio_levels_);
  for (auto* s : {&sessions(), &other}) {
    auto started = replies::start_replay(*s, "display:1");
    ASSERT_TRUE(started) << rpc::start_error_text(started.error());
  }
  std::this_thread::sleep_for(3s);
  const auto before = replies::replay_status(sessions());
  ASSERT_TRUE(sessions().request_replay_save());
  ASSERT_TRUE(other.request_replay_save());
  auto first = wait_for_save_end(sessions(), before);
  auto second = wait_for_save_end(other, before);
  ASSERT_TRUE(first["lastSaved"].is_string()) << first.dump();
  ASSERT_TRUE(second["lastSaved"].is_string()) << second.dump();
  EXPECT_NE(first["lastSaved"], second["lastSaved"]);
  EXPECT_TRUE(first["problem"].is_null()) << first.dump();
  EXPECT_TRUE(second["problem"].is_null()) << second.dump();
  EXPECT_EQ(clips_in(root_ / "clips"), 2);
  for (const auto& clip : {first["lastSaved"], second["lastSaved"]}) {
    EXPECT_GT(clip_secs(clip), 1.0);
    EXPECT_TRUE(std::filesystem::exists(session::with_extension(clip.get<std::string>(), "json")));
  }
  other.stop_at_exit();
  ASSERT_TRUE(sessions().stop_replay());
}

// A save killed halfway leaves its unfinished files; the next start of the program
// removes those it made itself and leaves everything else, and what another instance on
// the same folder may be writing right now (touched within the last minute).
TEST_F(SessionsEndToEnd, TheProgramRemovesItsLeftoversAtStart) {
  const auto clips = root_ / "clips";
  struct Case {
    const char* name;
    int age_secs;
    bool removed;
  };
  const Case cases[] = {
      {"Screen 1 2026-12-16 21-05-09.mp4.part-3735928559", 600, true},
      {"replay-thumb-1765919109000.jpg", 600, true},
      {"Screen 1 2026-12-16 21-05-09.json.tmp-4242-12345", 600, true},
      {"Screen 1 2026-12-16 21-05-10.mp4.part-1234", 5, false},
      {"Screen 1 2026-12-16 21-05-09.mp4", 600, false},
      {"replay-thumb-mine.jpg", 600, false},
      {"holiday.mp4.part-two", 600, false},
  };
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& c : cases) {
    std::ofstream(clips / c.name) << "data";
    std::filesystem::last_write_time(clips / c.name, now - std::chrono::seconds(c.age_secs));
  }
  const auto env = program_env();
  const auto log = root_ / "app.log";
  e2e::Child app({std::string(PELKO_BINARY_DIR) + "/pelko-clips"}, env, log);
  for (int i = 0; i < 600 && std::filesystem::exists(clips / cases[0].name); ++i) std::this_thread::sleep_for(100ms);
  app.stop();
  for (const auto& c : cases)
    EXPECT_EQ(!std::filesystem::exists(clips / c.name), c.removed) << c.name << "\n" << e2e::read_text(log);
}

namespace {

// A small file system of its own, so that a test can fill it (root only: mount).
struct SmallDisk {
  explicit SmallDisk(const std::filesystem::path& at, const char* size) : path(at) {
    std::filesystem::create_directories(at);
    mounted = ::geteuid() == 0 &&
              e2e::run_to_completion({"mount", "-t", "tmpfs", "-o", std::string("size=") + size, "tmpfs", at.string()});
  }
  ~SmallDisk() {
    if (mounted) e2e::run_to_completion({"umount", path.string()});
  }
  std::filesystem::path path;
  bool mounted = false;
};

}  // namespace

// A recording that ends by itself (its window closed, its disk full) says so in its
// status and stands still there; the stop then finishes the file and writes the sidecar
// with the time really recorded.
TEST_F(SessionsEndToEnd, ARecordingThatEndsByItselfSaysWhyAndKeepsItsTrueLength) {
  struct Case {
    const char* name;
    bool disk_full;  // else the window closes
  };
  painting_ = false;
  painter_.join();
  for (const Case& c : {Case{"window closed", false}, Case{"disk full", true}}) {
    SCOPED_TRACE(c.name);
    std::optional<SmallDisk> disk;
    auto s = settings_store.load();
    s.clip_directory = (root_ / "clips").string();
    if (c.disk_full) {
      disk.emplace(root_ / "small", "3m");
      if (!disk->mounted) {
        std::cerr << "skipped: no file system of its own to fill\n";
        continue;
      }
      // Room for the file's start and a few seconds of a window that compresses well.
      struct statvfs room {};
      ASSERT_EQ(::statvfs(disk->path.c_str(), &room), 0);
      const auto free_bytes = static_cast<std::size_t>(room.f_bavail) * room.f_frsize;
      std::ofstream(disk->path / "filler", std::ios::binary) << std::string(free_bytes - 24 * 1024, 'x');
      s.clip_directory = disk->path.string();
    }
    ASSERT_TRUE(settings_store.save(s));
    PaintedWindow game(*client_);
    ASSERT_NE(game.id, 0u);
    auto started = replies::start_recording(sessions(), "window:" + std::to_string(game.id));
    ASSERT_TRUE(started) << rpc::start_error_text(started.error());
    std::this_thread::sleep_for(2s);
    if (!c.disk_full) {
      ASSERT_TRUE(game.close());
    }
    nlohmann::json status;
    for (int i = 0; i < 200 && !(status = replies::recording_status(sessions()))["problem"].is_string(); ++i)
      std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(status["problem"].is_string()) << status.dump();
    if (!c.disk_full) {
      EXPECT_EQ(status["problem"], "the captured window was closed");
    }
    EXPECT_EQ(status["recording"], true);  // until the stop finishes it
    std::this_thread::sleep_for(1500ms);
    auto later = replies::recording_status(sessions());
    EXPECT_EQ(later["elapsedSecs"], status["elapsedSecs"]);
    EXPECT_EQ(later["frames"], status["frames"]);
    const double ended_after = status["elapsedSecs"].get<double>();
    game.close();
    if (disk) std::filesystem::remove(disk->path / "filler");  // the player makes room, then stops
    const std::string path = (*started)["path"];
    auto stopped = replies::stop_recording(sessions());
    if (!c.disk_full) {
      ASSERT_TRUE(stopped) << rpc::stop_error_text(stopped.error());
    }
    auto meta = fs::read_file(session::with_extension(path, "json"));
    ASSERT_TRUE(meta) << "no sidecar";
    const double sidecar_secs = nlohmann::json::parse(*meta)["durationSecs"].get<double>();
    EXPECT_NEAR(sidecar_secs, ended_after, 0.01);
    // A disk that filled before the first fragment was out leaves nothing playable.
    const double file_secs = clip_secs(path);
    if (!c.disk_full || file_secs > 0) {
      EXPECT_GT(file_secs, 0.0) << "does not play";
      EXPECT_NEAR(file_secs, sidecar_secs, 1.0);
    }
  }
}

// The audio server dies and a new one starts while the buffer runs: the status says the
// sound is missing while it is, the desktop source captures again from the new server,
// and a later clip ends with the tone, its sound as long as its picture.
TEST_F(SessionsEndToEnd, AnAudioServerRestartedMidBufferIsCapturedAgain) {
  pid_t player = pulse_->start_player({.frequency_hz = 440, .seconds = 60});
  ASSERT_GT(player, 0);
  ASSERT_TRUE(pulse_->wait_for_sink_input(player));
  auto started = replies::start_replay(sessions(), "display:1");
  ASSERT_TRUE(started) << rpc::start_error_text(started.error());
  EXPECT_EQ((*started)["problem"], nullptr);
  std::this_thread::sleep_for(2s);

  pulse_->kill_daemon();
  auto gone = wait_for_status(
      sessions(), [](const auto& s) { return s["problem"].is_string(); }, 10s);
  EXPECT_EQ(gone["problem"], "Desktop audio: the audio server went away; reconnecting");
  pulse_->relaunch();
  ASSERT_TRUE(pulse_->ok()) << pulse_->error();
  pulse_->stop_process(player);
  player = pulse_->start_player({.frequency_hz = 440, .seconds = 60});
  ASSERT_GT(player, 0);
  ASSERT_TRUE(pulse_->wait_for_sink_input(player));
  auto back = wait_for_status(
      sessions(), [](const auto& s) { return s["problem"].is_null(); }, 15s);
  EXPECT_EQ(back["problem"], nullptr);

  std::this_thread::sleep_for(6s);  // the clip's last seconds come from the new server
  auto status = replies::replay_status(sessions());
  ASSERT_TRUE(sessions().request_replay_save());
  const std::string clip = wait_for_new_clip(sessions(), status);
  ASSERT_FALSE(clip.empty()) << replies::replay_status(sessions()).dump();
  auto probe = ffprobe(clip);
  ASSERT_TRUE(probe.is_object());
  // The sound may end up to a mixer fragment and the reconnect's cushion before the picture.
  EXPECT_NEAR(stream_duration(probe, "video"), stream_duration(probe, "audio"), 0.15);
  // A 0.5 full-scale sine has a loudness of about 0.35; silence, 0.
  EXPECT_GT(ending_loudness(clip, 2.0), 0.15);
  ASSERT_TRUE(sessions().stop_replay());
  pulse_->stop_process(player);
}

// A stopped audio server (SIGSTOP) answers nothing: the starts say which source is
// missing, waiting for it once rather than per source, and the other commands answer
// meanwhile.
TEST_F(SessionsEndToEnd, AStoppedAudioServerIsNamedByTheStartsWhileCommandsStayPrompt) {
  auto s = settings_store.load();
  s.audio.sources.push_back({"app:1", "Init", 1.0f, false});
  ASSERT_TRUE(settings_store.save(s));
  pulse_->pause();
  struct Resume {
    fakes::PulseServer* pulse;
    ~Resume() { pulse->resume(); }
  } resume{pulse_};
  const std::string missing =
      "Desktop audio: no audio device enumerator: Timeout; Init: timed out activating process loopback";

  std::atomic<bool> done{false};
  std::expected<json::Json, session::StartError> started = std::unexpected(std::string("not started"));
  std::thread starter([&] {
    started = replies::start_replay(sessions(), "display:1");
    done = true;
  });
  int answered = 0;
  while (!done) {
    // Answers between the start's waits: nothing waits on the audio server but the start.
    EXPECT_FALSE(sessions().is_recording_active());
    EXPECT_EQ(replies::recording_status(sessions())["recording"], false);
    ++answered;
    std::this_thread::sleep_for(10ms);
  }
  starter.join();
  EXPECT_GT(answered, 1);
  ASSERT_TRUE(started) << rpc::start_error_text(started.error());
  EXPECT_EQ((*started)["running"], true);
  EXPECT_EQ((*started)["problem"], missing);
  EXPECT_EQ(replies::replay_status(sessions())["problem"], missing);
  ASSERT_TRUE(sessions().stop_replay());

  auto recording = replies::start_recording(sessions(), "display:1");
  ASSERT_TRUE(recording) << rpc::start_error_text(recording.error());
  EXPECT_EQ((*recording)["audioNote"], "Recording without audio. " + missing);
  EXPECT_EQ(replies::recording_status(sessions())["audioNote"], "Recording without audio. " + missing);
  auto stopped = replies::stop_recording(sessions());
  ASSERT_TRUE(stopped) << rpc::stop_error_text(stopped.error());
  auto probe = ffprobe((*stopped)["path"].get<std::string>());
  ASSERT_TRUE(probe.is_object());
  EXPECT_EQ(stream_of(probe, "audio"), nullptr);
}
