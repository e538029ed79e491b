// Audio sources, listings and volume commands against a private PulseAudio daemon
// with a null sink "out" (tests/fakes/pulse_server.h).
#include "features/settings/settings.h"
#include "fakes/invoke.h"
#include "fakes/pulse_server.h"
#include "rpc/audio.h"
#include "rpc/encoder_errors.h"
#include "engine/audio/mixer.h"
#include "engine/audio/session_audio.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace pelko::audio {
namespace {

using json = nlohmann::ordered_json;

constexpr std::uint32_t kRate = 48000;

// The amplitude of the `hz` component of channel 0 of interleaved stereo PCM in
// each 50 ms window, half-overlapping.
std::vector<double> tone_amplitudes(const std::vector<std::int16_t>& pcm, double hz) {
  // 2400 frames hold a whole number of cycles of each tone used here: 22 at 440 Hz, 33 at 660 and
  // 50 at 1000. So a steady tone adds nearly nothing at the others' frequencies; a new tone should
  // keep to multiples of 20 Hz.
  constexpr std::size_t window = kRate / 20;
  const std::size_t frames = pcm.size() / 2;
  std::vector<double> out;
  // Steps of 1200 frames, giving 39 windows for one second. Fewer than 2400 frames give an empty
  // result.
  for (std::size_t start = 0; start + window <= frames; start += window / 2) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < window; ++i) {
      // Channel 0 is every second sample; 32767 undoes the mixer's scaling.
      double x = pcm[2 * (start + i)] / 32767.0;
      double phase = 2.0 * M_PI * hz * static_cast<double>(i) / kRate;
      re += x * std::cos(phase);
      im -= x * std::sin(phase);
    }
    // A sine of amplitude A correlates to A * window / 2, so this factor gives A back. Taking the
    // length of (re, im) makes the result independent of where in its cycle the tone starts.
    out.push_back(2.0 * std::hypot(re, im) / window);
  }
  return out;
}

// In the loudest window: a scheduling hiccup on a busy machine can leave a gap in
// the mix, which must not read as a quieter tone.
double tone_amplitude(const std::vector<std::int16_t>& pcm, double hz) {
  // Stays 0 when the recording is shorter than one window, so a check for a tone then fails.
  double best = 0.0;
  for (double a : tone_amplitudes(pcm, hz)) best = std::max(best, a);
  return best;
}

// What most windows hear: a hole that a loaded machine fills with silence is a click,
// whose spread reaches every frequency in the one window that holds it.
double typical_tone_amplitude(const std::vector<std::int16_t>& pcm, double hz) {
  auto all = tone_amplitudes(pcm, hz);
  if (all.empty()) return 0.0;
  // Only the middle element is needed, so a full sort is not. With an even count this is the upper
  // of the two middle ones.
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2), all.end());
  return all[all.size() / 2];
}

// What one run of record() yields. If no source could start, only error is set and the rest stays
// empty.
struct Recording {
  std::vector<std::int16_t> pcm;      // the last `keep` of what the sink got
  std::vector<std::string> failures;  // as the page reads them
  std::string error;                  // as the page reads it
  json levels;                        // audio_levels near the end
};

// Runs a session's audio for `seconds` with a collecting sink.
// The level map the recordings' mixers publish to and every command table here reads.
LevelMap level_map;

// Starts the capture, hands it to a mixer, runs while_running, waits for enough samples, reads the
// levels and stops the mixer, in that order. The wait ends after `seconds` worth of samples, not
// of wall time.
Recording record(const std::vector<AudioSource>& sources, double seconds,
                 const std::function<void()>& while_running = {}) {
  Recording out;
  AudioSettings audio;
  audio.sources = sources;
  audio.sample_rate = kRate;
  audio.channels = 2;
  auto capture = start_audio_capture(audio);
  // No mixer exists yet, so there is nothing to stop, and while_running is not called.
  if (!capture) {
    out.error = rpc::problem_text(session::problem_of(capture.error()));
    return out;
  }
  // The sink holds its own references to the lock and the samples, so they live as long as the
  // sink does.
  auto lock = std::make_shared<std::mutex>();
  auto pcm = std::make_shared<std::vector<std::int16_t>>();
  auto mixer = spawn_audio_mixer(
      std::move(*capture), kRate, 2,
      [lock, pcm](std::span<const std::uint8_t> bytes) {
        std::lock_guard g(*lock);
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
          pcm->push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
      },
      level_map);
  // Each failure is worded on its own, so a test sees one string per source instead of one joined
  // text.
  for (const auto& failure : mixer.failures)
    out.failures.push_back(rpc::problem_text(session::problem_of(std::vector<SourceFailure>{failure})));
  // Runs on this thread with the mixer already going, so samples that arrive meanwhile count
  // toward the wanted length.
  if (while_running) while_running();
  // Samples, not frames: one second of stereo is 96000.
  auto want = static_cast<std::size_t>(seconds * kRate * 2);
  // At least ten seconds of waiting at most 1000 turns. On running out, the function goes on with
  // what has arrived, and the callers' size and amplitude checks judge it.
  for (int i = 0; i < 1000; ++i) {
    {
      // Held only for the size check; sleeping with it would block the sink.
      std::lock_guard g(*lock);
      if (pcm->size() >= want) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A table of its own, reading the same level_map the mixer publishes to.
  rpc::CommandTable table;
  rpc::register_audio_commands(table, level_map);
  out.levels = json::parse(fakes::call(table, "audio_levels").body());
  // Must come after the levels are read, because stopping empties the map.
  stop_audio_mixer(std::move(mixer));
  std::lock_guard g(*lock);
  // The last second: past the start.
  std::size_t keep = std::min<std::size_t>(pcm->size(), 2 * kRate);
  // A recording of less than a second, such as 0.8 s, is kept whole, its start included.
  out.pcm.assign(pcm->end() - static_cast<std::ptrdiff_t>(keep), pcm->end());
  return out;
}

// One server serves the whole suite, as starting a daemon for each test would be slow, while
// GoogleTest builds a new fixture, and so a new command table and player list, for each test. What
// a test changes on the server outlasts it, so tests put back the default sink, volume and mute
// that others count on.
class PulseAudioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pulse_ = new fakes::PulseServer(); }
  static void TearDownTestSuite() {
    delete pulse_;
    pulse_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure here keeps the test body from running without a server.
    ASSERT_TRUE(pulse_->ok()) << pulse_->error();
    rpc::register_audio_commands(table_, level_map);
  }
  void TearDown() override {
    // A player left running would sound in the next test's desktop capture.
    for (pid_t p : players_) pulse_->stop_process(p);
  }

  // Starts a tone and waits until the server lists its stream.
  pid_t play(double hz, std::string exe = "", double amplitude = 0.5) {
    pid_t pid = pulse_->start_player({.frequency_hz = hz, .amplitude = amplitude, .executable_name = std::move(exe)});
    EXPECT_GT(pid, 0);
    players_.push_back(pid);
    // A capture or listing begun before the stream exists would miss it.
    EXPECT_TRUE(pulse_->wait_for_sink_input(pid)) << "no stream for player " << pid;
    return pid;
  }

  // The arguments pass through text because the tests build them with another JSON type than the
  // commands take.
  fakes::CapturedReply call(const std::string& name, json args = json::object()) {
    return fakes::call(table_, name, invocation::Json::parse(args.dump()));
  }

  // Asks the server anew on each call, so it shows what a command has just changed.
  nlohmann::json sink_out() {
    for (const auto& s : pulse_->pactl_list("sinks"))
      if (s.value("name", "") == "out") return s;
    return nullptr;
  }

  static fakes::PulseServer* pulse_;
  rpc::CommandTable table_;
  std::vector<pid_t> players_;
};

fakes::PulseServer* PulseAudioTest::pulse_ = nullptr;

TEST_F(PulseAudioTest, DesktopCaptureHearsTheToneAtItsLevel) {
  play(440);
  auto rec = record({{"desktop", "Desktop audio", 1.0f, false}}, 1.0);
  ASSERT_EQ(rec.error, "");
  EXPECT_TRUE(rec.failures.empty());
  // 24000 samples are a quarter of a second of stereo, enough for the windows below.
  ASSERT_GE(rec.pcm.size(), kRate / 2);
  EXPECT_NEAR(tone_amplitude(rec.pcm, 440), 0.5, 0.05);
  // An absent tone is judged by the median window, since one click would spoil the loudest.
  EXPECT_LT(typical_tone_amplitude(rec.pcm, 1000), 0.02);
  ASSERT_TRUE(rec.levels.contains("desktop")) << rec.levels.dump();
  // Looser than the amplitude check, because a published level decays from tick to tick.
  EXPECT_GT(rec.levels["desktop"].get<double>(), 0.3);
  EXPECT_EQ(call("audio_levels").body(), "{}");  // emptied by the stop
}

// The default output changes while the desktop source captures: it hears the new one
// (nothing plays on the old).
TEST_F(PulseAudioTest, DesktopCaptureFollowsTheDefaultOutput) {
  ASSERT_TRUE(pulse_->add_null_sink("other"));
  // Started directly, because play() cannot name a device; it has to be added to players_ by hand
  // so that TearDown stops it.
  pid_t other = pulse_->start_player({.frequency_hz = 660, .device = "other"});
  players_.push_back(other);
  ASSERT_TRUE(pulse_->wait_for_sink_input(other));
  auto rec =
      record({{"desktop", "Desktop audio", 1.0f, false}}, 4.0, [&] { EXPECT_TRUE(pulse_->set_default_sink("other")); });
  // Put back before the fatal checks, so that a failed recording does not leave later tests with
  // the wrong output. Only the last of the four seconds is analysed, which leaves about three for
  // the switch.
  EXPECT_TRUE(pulse_->set_default_sink("out"));
  ASSERT_EQ(rec.error, "");
  EXPECT_GT(tone_amplitude(rec.pcm, 660), 0.3);
}

TEST_F(PulseAudioTest, SourceVolumeAndMuteShapeTheMix) {
  play(440);
  auto half = record({{"desktop", "Desktop audio", 0.5f, false}}, 0.8);
  // The player's 0.5 at volume 0.5 makes 0.25.
  EXPECT_NEAR(tone_amplitude(half.pcm, 440), 0.25, 0.03);
  auto muted = record({{"desktop", "Desktop audio", 1.0f, true}}, 0.8);
  // Muting still yields samples, only silent ones, and the level is exactly 0 instead of a
  // decaying rest.
  EXPECT_LT(tone_amplitude(muted.pcm, 440), 0.001);
  EXPECT_EQ(muted.levels["desktop"], 0.0);
}

TEST_F(PulseAudioTest, MicrophoneIsTheDefaultSourceButNeverAMonitor) {
  // The daemon's only source is the null sink's monitor.
  auto none = record({{"mic", "Microphone", 1.0f, false}}, 0.2);
  EXPECT_EQ(none.error, "Microphone: no default audio device: No such entity");

  // This source is silent, so a 440 Hz tone in the recording could only come from the output's
  // monitor.
  ASSERT_TRUE(pulse_->add_default_null_source("mic"));
  play(440);  // plays into the output, which a microphone does not hear
  auto rec = record({{"mic", "Microphone", 1.0f, false}}, 0.6);
  ASSERT_EQ(rec.error, "");
  // Shows that silence was really recorded; an empty recording would also have no tone.
  ASSERT_GE(rec.pcm.size(), kRate / 2);
  EXPECT_LT(tone_amplitude(rec.pcm, 440), 0.001);
}

TEST_F(PulseAudioTest, ApplicationCaptureHearsOnlyItsOwnProcess) {
  pid_t a = play(440, "tone-a");
  play(1000, "tone-b");

  // The two id forms are tried in turn: app: with a process id, and proc: with a program name,
  // whose case does not matter, so TONE-B finds tone-b.
  auto by_pid = record({{"app:" + std::to_string(a), "A", 1.0f, false}}, 1.0);
  ASSERT_EQ(by_pid.error, "");
  EXPECT_NEAR(tone_amplitude(by_pid.pcm, 440), 0.5, 0.06);
  EXPECT_LT(typical_tone_amplitude(by_pid.pcm, 1000), 0.02);

  auto by_name = record({{"proc:TONE-B", "B", 1.0f, false}}, 1.0);
  ASSERT_EQ(by_name.error, "");
  EXPECT_NEAR(tone_amplitude(by_name.pcm, 1000), 0.5, 0.06);
  EXPECT_LT(typical_tone_amplitude(by_name.pcm, 440), 0.02);
}

TEST_F(PulseAudioTest, ApplicationCaptureFollowsStreamsOfDescendantsThatStartLater) {
  // The players are children of this test process: capturing it starts in
  // silence and picks their streams up as they appear.
  auto rec = record({{"app:" + std::to_string(getpid()), "Tests", 1.0f, false}}, 1.5, [&] { play(660, "tone-c"); });
  ASSERT_EQ(rec.error, "");
  // play() returns once the stream is listed, and the loudest window is read, so the silence
  // before the tone does not lower the result.
  EXPECT_NEAR(tone_amplitude(rec.pcm, 660), 0.5, 0.06);
}

TEST_F(PulseAudioTest, SourcesThatCannotStartAreReportedByLabel) {
  // When no source starts, the capture as a whole fails and the text lands in error. Two failures
  // are joined with a semicolon in the order of the sources.
  auto only = record({{"proc:nothing", "Nothing", 1.0f, false}}, 0.1);
  EXPECT_EQ(only.error, "Nothing: nothing is not playing any audio right now");

  auto two = record({{"proc:nothing", "Nothing", 1.0f, false}, {"proc:other", "Other", 1.0f, false}}, 0.1);
  EXPECT_EQ(two.error,
            "Nothing: nothing is not playing any audio right now; Other: other is not playing any audio right now");

  play(440);
  // One working source is enough to start, and the other's failure is reported beside it. The id
  // "Desktop" yields neither a failure nor a second helping of the tone, which would make the
  // amplitude 1.0 instead of 0.5.
  auto mixed = record({{"desktop", "Desktop audio", 1.0f, false},
                       {"proc:nothing", "Nothing", 1.0f, false},
                       {"Desktop", "Ignored", 1.0f, false}},
                      0.3);
  ASSERT_EQ(mixed.error, "");
  EXPECT_EQ(mixed.failures, std::vector<std::string>{"Nothing: nothing is not playing any audio right now"});
  EXPECT_NEAR(tone_amplitude(mixed.pcm, 440), 0.5, 0.05);
}

TEST_F(PulseAudioTest, ListingsNameThePlayers) {
  // Unequal amplitudes, so the order by loudness checked at the end is settled.
  pid_t a = play(440, "tone-a", 0.5);
  pid_t b = play(1000, "tone-b", 0.25);

  auto sources = call("audio_sources");
  ASSERT_TRUE(sources.ok()) << sources.body();
  auto list = json::parse(sources.body());
  // The desktop and both players at least; a microphone may be listed as well.
  ASSERT_GE(list.size(), 3u) << list.dump();
  EXPECT_EQ(list[0]["id"], "desktop");
  EXPECT_EQ(list[0]["label"], "Desktop audio");
  EXPECT_EQ(list[0]["detail"].get<std::string>(), sink_out()["description"].get<std::string>());
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e["id"]);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "proc:tone-a"), ids.end()) << list.dump();
  EXPECT_NE(std::find(ids.begin(), ids.end(), "proc:tone-b"), ids.end()) << list.dump();
  for (const auto& e : list) {
    if (e["id"] == "proc:tone-a") {
      // Compared as text, which pins the order of the keys too; ordered_json keeps them as they
      // were sent.
      EXPECT_EQ(e.dump(), R"({"id":"proc:tone-a","label":"tone-a","detail":"tone-a","kind":"app","active":true})");
    }
  }

  auto manager = call("audio_manager");
  ASSERT_TRUE(manager.ok()) << manager.body();
  auto view = json::parse(manager.body());
  EXPECT_EQ(view["output"]["name"].get<std::string>(), sink_out()["description"].get<std::string>());
  EXPECT_EQ(view["output"]["volume"], 1.0);
  EXPECT_EQ(view["output"]["muted"], false);
  EXPECT_GT(view["output"]["peak"].get<double>(), 0.4);
  // Keyed by process id, so the checks do not depend on the order of the list.
  std::map<std::uint32_t, json> apps;
  for (const auto& app : view["apps"]) apps[app["pid"]] = app;
  ASSERT_TRUE(apps.contains(a) && apps.contains(b)) << view.dump();
  // An app entry carries two ids: id names this one process, and sourceId names the program, in
  // the form audio_sources lists.
  EXPECT_EQ(apps[a]["id"], "app:" + std::to_string(a));
  EXPECT_EQ(apps[a]["sourceId"], "proc:tone-a");
  EXPECT_EQ(apps[a]["label"], "tone-a");
  EXPECT_EQ(apps[a]["active"], true);
  EXPECT_NEAR(apps[a]["peak"].get<double>(), 0.5, 0.05);
  EXPECT_NEAR(apps[b]["peak"].get<double>(), 0.25, 0.05);
  // The louder one sorts first among the active.
  auto pos = [&](pid_t p) {
    for (std::size_t i = 0; i < view["apps"].size(); ++i)
      if (view["apps"][i]["pid"] == p) return i;
    // Larger than any real position. Both players are known to be listed by now, so a missing one
    // cannot pass for sorted last.
    return std::size_t{999};
  };
  EXPECT_LT(pos(a), pos(b));
}

TEST_F(PulseAudioTest, OutputVolumeAndMuteReachTheServer) {
  auto channel_value = [&] { return sink_out()["volume"]["front-left"]["value"].get<int>(); };
  struct Case {
    json volume;
    int expected;
  };
  // Full volume is 65536, so 0.25 is 16384. Values outside 0..1 are clamped, even 1e40, which is
  // too large for a float, and a whole number is accepted. The last case leaves the output at full
  // volume, which the mute checks below and other tests expect.
  const Case cases[] = {{0.25, 16384}, {1.7, 65536}, {-0.2, 0}, {1e40, 65536}, {0.5, 32768}, {1, 65536}};
  for (const auto& c : cases) {
    auto reply = call("set_output_volume", {{"volume", c.volume}});
    ASSERT_TRUE(reply.ok()) << reply.body();
    EXPECT_EQ(reply.body(), "null");
    EXPECT_EQ(channel_value(), c.expected) << c.volume;
    EXPECT_EQ(sink_out()["volume"]["front-right"]["value"].get<int>(), c.expected);
  }
  // Muting twice must stay muted: the command sets a state and does not toggle it. Ending on false
  // leaves the output audible for later tests.
  for (bool muted : {true, true, false}) {
    ASSERT_TRUE(call("set_output_mute", {{"muted", muted}}).ok());
    EXPECT_EQ(sink_out()["mute"], muted);
    EXPECT_EQ(channel_value(), 65536);  // muting leaves the level alone
  }
}

TEST_F(PulseAudioTest, ApplicationVolumeAndMuteReachOnlyThatStream) {
  pid_t a = play(440, "tone-a");
  pid_t b = play(1000, "tone-b");
  // play() has already seen each stream listed, so the lookup is expected to hold a value.
  auto ia = *pulse_->wait_for_sink_input(a);
  auto ib = *pulse_->wait_for_sink_input(b);
  auto value = [&](std::uint32_t i) { return pulse_->sink_input(i)["volume"]["front-left"]["value"].get<int>(); };

  ASSERT_TRUE(call("set_app_volume", {{"pid", a}, {"volume", 0.5}}).ok());
  EXPECT_EQ(value(ia), 32768);
  EXPECT_EQ(value(ib), 65536);
  ASSERT_TRUE(call("set_app_volume", {{"pid", a}, {"volume", 3}}).ok());
  EXPECT_EQ(value(ia), 65536);
  // Leaves a level other than the default, so the listing below has to show what the server really
  // holds: 16384 / 65536 = 0.25.
  ASSERT_TRUE(call("set_app_volume", {{"pid", a}, {"volume", 0.25}}).ok());

  ASSERT_TRUE(call("set_app_mute", {{"pid", b}, {"muted", true}}).ok());
  ASSERT_TRUE(call("set_app_mute", {{"pid", b}, {"muted", true}}).ok());
  EXPECT_EQ(pulse_->sink_input(ib)["mute"], true);
  EXPECT_EQ(pulse_->sink_input(ia)["mute"], false);

  auto view = json::parse(call("audio_manager").body());
  for (const auto& app : view["apps"]) {
    if (app["pid"] == a) {
      EXPECT_EQ(app["volume"], 0.25);
      EXPECT_EQ(app["muted"], false);
    }
    if (app["pid"] == b) {
      EXPECT_EQ(app["muted"], true);
    }
  }
}

TEST_F(PulseAudioTest, CommandRefusals) {
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  // The first rows fail on their arguments: a missing key, a wrong type, or a pid outside 32 bits,
  // where 4294967296 is one past the largest. The last two have valid arguments and fail only
  // because process 999999 has no stream.
  const Case cases[] = {
      {"set_output_volume", json::object(),
       "invalid args `volume` for command `set_output_volume`: command set_output_volume missing required key volume"},
      {"set_output_volume",
       {{"volume", "loud"}},
       "invalid args `volume` for command `set_output_volume`: invalid type: string \"loud\", expected f32"},
      {"set_output_volume",
       {{"volume", true}},
       "invalid args `volume` for command `set_output_volume`: invalid type: boolean `true`, expected f32"},
      {"set_output_volume",
       {{"volume", nullptr}},
       "invalid args `volume` for command `set_output_volume`: invalid type: null, expected f32"},
      {"set_output_mute",
       {{"muted", 1}},
       "invalid args `muted` for command `set_output_mute`: invalid type: integer `1`, expected a boolean"},
      {"set_app_volume",
       {{"pid", -1}, {"volume", 0.5}},
       "invalid args `pid` for command `set_app_volume`: invalid value: integer `-1`, expected u32"},
      {"set_app_volume",
       {{"pid", 4294967296}, {"volume", 0.5}},
       "invalid args `pid` for command `set_app_volume`: invalid value: integer `4294967296`, expected u32"},
      {"set_app_volume",
       {{"pid", 1}},
       "invalid args `volume` for command `set_app_volume`: command set_app_volume missing required key volume"},
      {"set_app_mute",
       {{"muted", true}},
       "invalid args `pid` for command `set_app_mute`: command set_app_mute missing required key pid"},
      {"set_app_volume", {{"pid", 999999}, {"volume", 0.5}}, "that app is no longer playing audio"},
      {"set_app_mute", {{"pid", 999999}, {"muted", true}}, "that app is no longer playing audio"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.command, c.args);
    EXPECT_FALSE(reply.ok()) << c.command << " " << c.args.dump();
    EXPECT_EQ(reply.body(), c.error) << c.command << " " << c.args.dump();
  }
  EXPECT_EQ(sink_out()["volume"]["front-left"]["value"].get<int>(), 65536);  // nothing was touched
}

TEST_F(PulseAudioTest, WithoutAServerEveryCommandSaysSo) {
  const char* saved = std::getenv("PULSE_SERVER");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  std::string restore = saved ? saved : "";
  setenv("PULSE_SERVER", ("unix:" + (pulse_->runtime_dir() / "no-such-socket").string()).c_str(), 1);
  for (auto [name, args] :
       std::vector<std::pair<std::string, json>>{{"audio_sources", json::object()},
                                                 {"audio_manager", json::object()},
                                                 {"set_output_volume", {{"volume", 0.5}}},
                                                 {"set_output_mute", {{"muted", false}}},
                                                 {"set_app_volume", {{"pid", 1}, {"volume", 0.5}}},
                                                 {"set_app_mute", {{"pid", 1}, {"muted", false}}}}) {
    auto reply = call(name, args);
    EXPECT_FALSE(reply.ok()) << name;
    // Only the start is compared; the rest is the reason for the failed connection.
    EXPECT_TRUE(reply.body().starts_with("no audio device enumerator: ")) << name << ": " << reply.body();
  }
  // Reads the shared level map and needs no server, so it still succeeds.
  EXPECT_EQ(call("audio_levels").body(), "{}");
  // The same failure is worded by kind of source: a missing device for the desktop, an unavailable
  // process loopback for an application.
  auto rec = record({{"desktop", "Desktop audio", 1.0f, false}, {"app:1", "Init", 1.0f, false}}, 0.1);
  EXPECT_TRUE(rec.error.starts_with("Desktop audio: no audio device enumerator: ")) << rec.error;
  EXPECT_NE(rec.error.find("; Init: process loopback is unavailable: "), std::string::npos) << rec.error;
  // The daemon is shared, and later tests have to find it again.
  setenv("PULSE_SERVER", restore.c_str(), 1);
}

// A server that takes the connection and never answers: every wait ends at its
// deadline instead of hanging the caller.
TEST_F(PulseAudioTest, AHungServerTimesOut) {
  auto path = pulse_->runtime_dir() / "hung-socket";
  // Nothing ever calls accept: the kernel completes connections from the listen backlog, so the
  // client connects and then waits for a reply that does not come.
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array; snprintf keeps the path within it and terminates it.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 8), 0);

  const char* saved = std::getenv("PULSE_SERVER");
  std::string restore = saved ? saved : "";
  setenv("PULSE_SERVER", ("unix:" + path.string()).c_str(), 1);
  auto reply = call("audio_sources");
  // Commands and process captures each report the elapsed deadline in their own words.
  EXPECT_EQ(reply.body(), "no audio device enumerator: Timeout");
  auto rec = record({{"app:1", "Init", 1.0f, false}}, 0.1);
  EXPECT_EQ(rec.error, "Init: timed out activating process loopback");
  setenv("PULSE_SERVER", restore.c_str(), 1);
  // Kept open until both calls are done; closed earlier, the client would see a refused connection
  // instead of silence.
  close(listener);
}

}  // namespace
}  // namespace pelko::audio
