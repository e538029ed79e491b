// The replay buffer and the recording in a Wayland session: a headless Wayland desktop
// with the screen-cast portal and PipeWire, a client drawing a moving picture on it, the
// real encoders, files checked with ffprobe. Run in a process of its own (the session
// kind is read once per process), with and without an X display beside the desktop.
#include <gtest/gtest.h>
#include <spa/buffer/buffer.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/desktop_session.h"
#include "engine/capture/targets.h"
#include "fakes/pulse_server.h"
#include "fakes/screencast_portal.h"
#include "fakes/wayland_desktop.h"
#include "fakes/xvfb.h"
#include "features/session/sessions.h"
#include "features/settings/settings.h"
#include "harness.h"
#include "rpc/session.h"
#include "session_replies.h"
#include "session_support.h"

using namespace pelko;
using namespace std::chrono_literals;
using e2e::ffprobe, e2e::make_sessions, e2e::save_test_settings;

namespace {

constexpr int kWidth = 640, kHeight = 360;

double duration_of(const std::filesystem::path& file) {
  auto probe = ffprobe(file);
  if (!probe.is_object() || !probe["format"].contains("duration")) return -1;
  return std::stod(probe["format"]["duration"].get<std::string>());
}

// How many different pictures the video holds (decoded frames hashed one by one).
std::size_t distinct_frames(const std::filesystem::path& file) {
  auto r =
      fakes::PulseServer::run({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:v", "-f", "framemd5", "-"});
  std::set<std::string> hashes;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    hashes.insert(line.substr(line.rfind(',') + 1));
  }
  return hashes.size();
}

class WaylandSessions : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    pulse_ = new fakes::PulseServer();
    desktop_ = new fakes::WaylandDesktop({.width = kWidth, .height = kHeight, .refresh_hz = 60});
    if (!desktop_->ok()) return;
    // The program finds the desktop as a user's session would; XDG_RUNTIME_DIR stays the
    // audio server's.
    env_ = new fakes::ScopedEnv({{"WAYLAND_DISPLAY", desktop_->wayland_display()},
                                 {"DBUS_SESSION_BUS_ADDRESS", desktop_->bus_address()},
                                 {"PIPEWIRE_REMOTE", desktop_->pipewire_remote()},
                                 {"XDG_SESSION_TYPE", "wayland"}});
  }
  static void TearDownTestSuite() {
    delete env_;
    delete desktop_;
    delete xvfb_;
    delete pulse_;
  }

  void SetUp() override {
    ASSERT_TRUE(desktop_->ok()) << desktop_->error();
    ASSERT_TRUE(pulse_->ok()) << pulse_->error();
    ASSERT_EQ(desktop_session::current(), desktop_session::Kind::Wayland);
    if (GetParam()) {
      if (!xvfb_) xvfb_ = new fakes::Xvfb(kWidth, kHeight);
      ASSERT_TRUE(xvfb_->ok());
      ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    root_ = std::filesystem::temp_directory_path() / ("pelko-wayland-sessions-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ASSERT_TRUE(save_test_settings(settings_store, root_ / "clips"));
    sessions_ = make_sessions(settings_store, sound_cues_, audio_levels_);
  }
  void TearDown() override {
    if (sessions_) sessions_->stop_at_exit();
    sessions_.reset();
    painter_.stop();
    std::filesystem::remove_all(root_);
  }

  // The painter's window covers the output; fps 0 draws one picture and then nothing.
  void paint(int fps) {
    painter_ = e2e::Child({std::string(PELKO_BINARY_DIR) + "/tests/e2e/pelko_wayland_painter", std::to_string(fps)},
                          desktop_->client_env(), root_ / "painter.log");
    std::this_thread::sleep_for(500ms);  // mapped and drawn
  }

  std::string save_and_wait() {
    auto before = replies::replay_status(*sessions_);
    if (!sessions_->request_replay_save()) return {};
    for (int i = 0; i < 200; ++i) {
      auto s = replies::replay_status(*sessions_);
      if (s["saving"] == false && s["lastSaved"].is_string() && s["lastSaved"] != before["lastSaved"])
        return s["lastSaved"];
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }

  static inline fakes::PulseServer* pulse_ = nullptr;
  static inline fakes::WaylandDesktop* desktop_ = nullptr;
  static inline fakes::ScopedEnv* env_ = nullptr;
  static inline fakes::Xvfb* xvfb_ = nullptr;
  settings::SettingsStore settings_store;
  std::filesystem::path root_;
  session::SoundCues sound_cues_{settings_store};
  audio::LevelMap audio_levels_;
  std::unique_ptr<session::Sessions> sessions_;
  e2e::Child painter_;
};

TEST_P(WaylandSessions, TheOutputIsListedWithItsSizeAndRate) {
  auto targets = capture::capture_targets();
  ASSERT_TRUE(targets) << capture::describe(targets.error());
  ASSERT_EQ(targets->size(), 1u);
  const auto& t = targets->front();
  EXPECT_EQ(t.id, "display:1");
  EXPECT_EQ(t.name, "Screen 1");
  EXPECT_EQ(t.width, kWidth);
  EXPECT_EQ(t.height, kHeight);
  EXPECT_EQ(t.refresh_hz, 60u);
  EXPECT_TRUE(t.primary);
}

TEST_P(WaylandSessions, AReplayOfAMovingDesktopHasMovingPicturesOverTheBufferedTime) {
  paint(30);
  auto started = replies::start_replay(*sessions_, "display:1");
  ASSERT_TRUE(started) << rpc::start_error_text(started.error());
  EXPECT_EQ((*started)["targetName"], "Screen 1");
  std::this_thread::sleep_for(7s);
  auto status = replies::replay_status(*sessions_);
  EXPECT_GE(status["bufferedSecs"].get<double>(), 5.0);
  const std::string clip = save_and_wait();
  ASSERT_FALSE(clip.empty()) << replies::replay_status(*sessions_).dump();
  ASSERT_TRUE(sessions_->stop_replay());
  const double duration = duration_of(clip);
  EXPECT_GE(duration, 4.5);
  EXPECT_LE(duration, 10.5);
  // 30 fps drawn and encoded; a loaded machine still shows most of them.
  EXPECT_GT(distinct_frames(clip), static_cast<std::size_t>(duration * 10));
}

TEST_P(WaylandSessions, ARecordingOfAMovingDesktopHasMovingPictures) {
  paint(30);
  auto started = replies::start_recording(*sessions_, "display:1");
  ASSERT_TRUE(started) << rpc::start_error_text(started.error());
  std::this_thread::sleep_for(4s);
  auto stopped = replies::stop_recording(*sessions_);
  ASSERT_TRUE(stopped) << rpc::stop_error_text(stopped.error());
  const std::string path = (*stopped)["path"];
  const double duration = duration_of(path);
  EXPECT_GE(duration, 3.0);
  EXPECT_GT(distinct_frames(path), static_cast<std::size_t>(duration * 10));
}

// Nothing changes on the output: the portal sends no frames, and time still passes.
TEST_P(WaylandSessions, AStillDesktopStillSavesAsLongAsTheTimeBuffered) {
  paint(0);
  auto started = replies::start_replay(*sessions_, "display:1");
  ASSERT_TRUE(started) << rpc::start_error_text(started.error());
  std::this_thread::sleep_for(7s);
  const std::string clip = save_and_wait();
  ASSERT_FALSE(clip.empty()) << replies::replay_status(*sessions_).dump();
  ASSERT_TRUE(sessions_->stop_replay());
  EXPECT_GE(duration_of(clip), 4.5);
}

// The portal's restore token is kept per target; the next start hands it back.
TEST_P(WaylandSessions, TheRestoreTokenIsKeptForTheTarget) {
  const auto tokens = root_ / "config" / "Pelko Clips" / "screencast-tokens.json";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto started = replies::start_recording(*sessions_, "display:1");
    ASSERT_TRUE(started) << rpc::start_error_text(started.error());
    ASSERT_TRUE(replies::stop_recording(*sessions_));
    auto doc = nlohmann::json::parse(e2e::read_text(tokens), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << e2e::read_text(tokens);
    EXPECT_TRUE(doc["display:1"].is_string());
  }
}

// Without a way to the screen-cast portal a start is refused at once, in one line that
// says why.
TEST(WaylandWithoutPortal, AStartIsRefusedWithinSecondsSayingWhy) {
  fakes::PulseServer pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  fakes::WaylandDesktop desktop({.width = kWidth, .height = kHeight, .portal = fakes::WaylandDesktop::Portal::None});
  ASSERT_TRUE(desktop.ok()) << desktop.error();
  e2e::TempDir root("pelko-wayland-no-portal");
  struct Case {
    const char* what;
    std::string bus;
    const char* says;
  };
  for (const Case& c : {Case{"no session bus", "unix:path=" + (root.path / "no-bus").string(), "session bus"},
                        Case{"no portal on the bus", desktop.bus_address(), "screen-cast portal"}}) {
    SCOPED_TRACE(c.what);
    fakes::ScopedEnv env({{"WAYLAND_DISPLAY", desktop.wayland_display()},
                          {"DBUS_SESSION_BUS_ADDRESS", c.bus},
                          {"XDG_CONFIG_HOME", (root.path / "config").string()},
                          {"DISPLAY", ""}});
    ASSERT_EQ(desktop_session::current(), desktop_session::Kind::Wayland);
    settings::SettingsStore store;
    ASSERT_TRUE(save_test_settings(store, root.path / "clips"));
    session::SoundCues cues{store};
    audio::LevelMap levels;
    auto owned = make_sessions(store, cues, levels);
    session::Sessions& sessions = *owned;
    const auto t0 = std::chrono::steady_clock::now();
    auto started = replies::start_recording(sessions, "display:1");
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(started);
    const std::string text = rpc::start_error_text(started.error());
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_LT(took, 10s);
    EXPECT_FALSE(sessions.is_recording_active());
    sessions.stop_at_exit();
  }
}

// A portal that casts windows, chooses in a dialog and lets the person cancel, as the
// big desktops' portals do: a fake one on the desktop's bus, casting its own test pattern.
class WaylandFakePortal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pulse_ = new fakes::PulseServer();
    desktop_ =
        new fakes::WaylandDesktop({.width = kWidth, .height = kHeight, .portal = fakes::WaylandDesktop::Portal::None});
    if (!desktop_->ok()) return;
    portal_ = new fakes::FakeScreenCastPortal(desktop_->bus_address(), desktop_->pipewire_remote(),
                                              {.width = kWidth, .height = kHeight, .fps = 30});
    env_ = new fakes::ScopedEnv({{"WAYLAND_DISPLAY", desktop_->wayland_display()},
                                 {"DBUS_SESSION_BUS_ADDRESS", desktop_->bus_address()},
                                 {"DISPLAY", ""}});
  }
  static void TearDownTestSuite() {
    delete env_;
    delete portal_;
    delete desktop_;
    delete pulse_;
  }
  void SetUp() override {
    ASSERT_TRUE(desktop_->ok()) << desktop_->error();
    ASSERT_TRUE(portal_->ok());
    ASSERT_TRUE(pulse_->ok()) << pulse_->error();
    ::setenv("XDG_CONFIG_HOME", (root_.path / "config").c_str(), 1);
    ASSERT_TRUE(save_test_settings(settings_store, root_.path / "clips"));
    sessions_ = make_sessions(settings_store, sound_cues_, audio_levels_);
  }
  void TearDown() override {
    if (sessions_) sessions_->stop_at_exit();
  }

  static std::vector<std::string> ids() {
    std::vector<std::string> out;
    if (auto targets = capture::capture_targets())
      for (const auto& t : *targets) out.push_back(t.id);
    return out;
  }

  static inline fakes::PulseServer* pulse_ = nullptr;
  static inline fakes::WaylandDesktop* desktop_ = nullptr;
  static inline fakes::FakeScreenCastPortal* portal_ = nullptr;
  static inline fakes::ScopedEnv* env_ = nullptr;
  e2e::TempDir root_{"pelko-wayland-fake-portal"};
  settings::SettingsStore settings_store;
  session::SoundCues sound_cues_{settings_store};
  audio::LevelMap audio_levels_;
  std::unique_ptr<session::Sessions> sessions_;
};

// A window is chosen in the desktop's dialog once; its slot then restores it without
// asking, and a further slot offers a new choice.
TEST_F(WaylandFakePortal, AWindowIsChosenOnceAndRestoredAfterThat) {
  EXPECT_EQ(ids(), (std::vector<std::string>{"display:1", "window:1"}));
  const int shown = portal_->chooser_shown();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto started = replies::start_recording(*sessions_, "window:1");
    ASSERT_TRUE(started) << rpc::start_error_text(started.error());
    EXPECT_EQ((*started)["targetName"], "Window 1");
    EXPECT_EQ(portal_->last_types(), 2u);
    EXPECT_EQ(portal_->last_cursor_mode(), 1u);  // hidden
    EXPECT_EQ(portal_->last_persist_mode(), 2u);
    std::this_thread::sleep_for(3s);
    auto stopped = replies::stop_recording(*sessions_);
    ASSERT_TRUE(stopped) << rpc::stop_error_text(stopped.error());
    const std::string path = (*stopped)["path"];
    auto probe = ffprobe(path);
    ASSERT_TRUE(probe.is_object());
    const nlohmann::json* video = nullptr;
    for (const auto& st : probe["streams"])
      if (st.value("codec_type", "") == "video") video = &st;
    ASSERT_NE(video, nullptr) << probe.dump();
    EXPECT_EQ((*video)["width"], kWidth);
    EXPECT_GT(distinct_frames(path), 20u);
    EXPECT_EQ(portal_->chooser_shown(), shown + 1) << "asked at the first start only";
  }
  EXPECT_EQ(ids(), (std::vector<std::string>{"display:1", "window:1", "window:2"}));
}

TEST_F(WaylandFakePortal, CancellingTheChooserRefusesTheStartSayingSo) {
  portal_->cancel_next_start(true);
  const auto t0 = std::chrono::steady_clock::now();
  auto started = replies::start_replay(*sessions_, "display:1");
  ASSERT_FALSE(started);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  const std::string text = rpc::start_error_text(started.error());
  EXPECT_NE(text.find("cancelled"), std::string::npos) << text;
  EXPECT_NE(text.find("0x800704C7"), std::string::npos) << text;
  EXPECT_FALSE(sessions_->is_replay_running());
}

// The desktop ends the cast (its "stop sharing"): the captured item has closed, the status
// says so, and what was buffered stays saveable.
TEST_F(WaylandFakePortal, TheDesktopEndingTheCastClosesTheItemAndKeepsItsFootage) {
  auto started = replies::start_replay(*sessions_, "display:1");
  ASSERT_TRUE(started) << rpc::start_error_text(started.error());
  std::this_thread::sleep_for(2s);
  const auto before = replies::replay_status(*sessions_);
  portal_->close_sessions();
  auto status = before;
  for (int i = 0; i < 50 && !status["problem"].is_string(); ++i) {
    std::this_thread::sleep_for(100ms);
    status = replies::replay_status(*sessions_);
  }
  EXPECT_EQ(status["problem"], "the captured window was closed") << status.dump();
  ASSERT_TRUE(sessions_->request_replay_save()) << "the footage of a closed cast is still saveable";
  for (int i = 0; i < 100; ++i) {
    status = replies::replay_status(*sessions_);
    if (status["saving"] == false && status["lastSaved"].is_string() && status["lastSaved"] != before["lastSaved"])
      break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(status["lastSaved"].is_string()) << status.dump();
  EXPECT_GT(duration_of(status["lastSaved"].get<std::string>()), 1.5);
}

// Whether a picture of the test pattern shows its red block in red: the channels and the
// bytes were read from where the buffer has them.
bool shows_the_red_block(const std::string& clip) {
  auto r = fakes::PulseServer::run({"ffmpeg", "-v", "error", "-ss", "1", "-i", clip, "-frames:v", "1", "-vf",
                                    "scale=64:36", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  std::size_t red = 0;
  for (std::size_t i = 0; i + 2 < r.out.size(); i += 3) {
    auto px = reinterpret_cast<const unsigned char*>(r.out.data() + i);
    if (px[0] > 180 && px[1] < 80 && px[2] < 80) ++red;
  }
  return red > 20;  // the block is a sixteenth of the picture: about 140 of 2304 pixels
}

// DMA-BUF buffers (memfd-backed here, without a GPU) with and without a linear modifier,
// and shared memory, all give the same moving picture.
TEST_F(WaylandFakePortal, DmaBufAndSharedMemoryBuffersGiveTheSamePictures) {
  using Memory = fakes::FakeScreenCastPortal::Memory;
  struct Case {
    const char* name;
    Memory memory;
    bool dmabuf;
    bool modifier;
  };
  for (const Case& c : {Case{"DMA-BUF without a modifier", Memory::DmaBuf, true, false},
                        Case{"DMA-BUF, linear", Memory::LinearDmaBuf, true, true},
                        Case{"shared memory", Memory::Shared, false, false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(portal_->use_memory(c.memory));
    auto started = sessions_->start_recording("display:1");
    ASSERT_TRUE(started) << rpc::start_error_text(started.error());
    std::this_thread::sleep_for(3s);
    auto stopped = sessions_->stop_recording();
    ASSERT_TRUE(stopped) << rpc::stop_error_text(stopped.error());
    EXPECT_EQ(portal_->buffer_type() == SPA_DATA_DmaBuf, c.dmabuf) << portal_->buffer_type();
    EXPECT_EQ(portal_->format_had_modifier(), c.modifier);
    const std::string path = stopped->path;
    EXPECT_GT(distinct_frames(path), 20u);
    EXPECT_TRUE(shows_the_red_block(path));
  }
}

// The cast changes size while a picture waits for its turn (a few frames a second are
// taken of a faster cast), and its buffers are made anew, now fewer, now more: the
// capture goes on with the new ones and never reads or queues one the stream took back.
TEST_F(WaylandFakePortal, ACastThatChangesSizeGoesOnWithItsNewBuffers) {
  auto slow = settings_store.load();
  slow.fps = 5;
  ASSERT_TRUE(settings_store.save(slow));
  auto started = sessions_->start_recording("display:1");
  ASSERT_TRUE(started) << rpc::start_error_text(started.error());
  std::this_thread::sleep_for(1s);
  for (int i = 1; i <= 12; ++i) {
    portal_->resize(kWidth + 32 * i, kHeight + 16 * i, i % 2 == 0 ? 4 : 2);
    std::this_thread::sleep_for(250ms);
  }
  portal_->resize(kWidth, kHeight);
  std::this_thread::sleep_for(1s);
  auto stopped = sessions_->stop_recording();
  ASSERT_TRUE(stopped) << rpc::stop_error_text(stopped.error());
  EXPECT_GT(distinct_frames(stopped->path), 10u);
}

INSTANTIATE_TEST_SUITE_P(WaylandDesktop, WaylandSessions, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BesideAnXDisplay" : "WithoutAnXDisplay"; });

}  // namespace
