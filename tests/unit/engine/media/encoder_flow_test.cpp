// The encoder's front against a recording backend: what reaches the transcode
// thread, in which order, with which timestamps, and how failures travel back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "engine/media/libav/transcode.h"
#include "rpc/encoder_errors.h"
#include "support.h"

namespace pelko::media {
namespace {

using detail::Result;
using ::testing::ElementsAre;

struct Event {
  std::string what;  // "video", "audio", "end video", "end audio", "finish"
  std::int64_t timestamp = 0;
  std::size_t bytes = 0;
  int luma = -1;     // top-left luma of a video picture
  bool key = false;  // a picture to be coded as a key frame
  friend bool operator==(const Event&, const Event&) = default;
};

std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << e.what << "@" << e.timestamp << " (" << e.bytes << " bytes, luma " << e.luma << (e.key ? ", key" : "")
             << ")";
}

// Shared with the test: the backend itself lives on the transcode thread.
struct Log {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Event> events;
  bool fail_start = false;
  int fail_at_video = -1;  // fail the n-th video picture (0-based)
  bool release = true;     // the backend waits while false
  bool destroyed = false;
  int faster_asked_at = -1;    // the video pictures coded when a faster step was first asked for
  bool faster_urgent = false;  // whether that first ask was urgent
  int faster_steps = 0;        // faster steps the backend has
  int videos_entered = 0;      // pictures that reached write_video

  std::vector<Event> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
};

VideoEncoderError broken() { return VideoEncoderError::libav_error("The device is broken (0x887A0005)"); }

class RecordingBackend final : public detail::TranscodeBackend {
 public:
  RecordingBackend(std::shared_ptr<Log> log, int width, int height) : log_(std::move(log)), w_(width), h_(height) {}
  ~RecordingBackend() override {
    std::lock_guard lock(log_->mutex);
    log_->destroyed = true;
    log_->changed.notify_all();
  }
  detail::PictureFormat picture_format() const override { return {AV_PIX_FMT_YUV420P, (w_ + 1) & ~1, (h_ + 1) & ~1}; }
  std::string_view codec_name() const override { return "recording"; }
  Result start() override {
    if (log_->fail_start) return std::unexpected(broken());
    return {};
  }
  Result write_video(AVFrame& picture, std::int64_t timestamp) override {
    std::unique_lock lock(log_->mutex);
    ++log_->videos_entered;
    log_->changed.notify_all();
    log_->changed.wait(lock, [&] { return log_->release; });
    if (videos_++ == log_->fail_at_video) return std::unexpected(broken());
    return record(lock, {"video", timestamp, 0, picture.data[0][0], picture.pict_type == AV_PICTURE_TYPE_I});
  }
  Result write_audio(std::span<const std::uint8_t> pcm, std::int64_t timestamp) override {
    std::unique_lock lock(log_->mutex);
    return record(lock, {"audio", timestamp, pcm.size()});
  }
  Result end_video() override {
    std::unique_lock lock(log_->mutex);
    return record(lock, {"end video"});
  }
  // Says when a faster step was first asked for, and takes one while it has them.
  std::optional<std::string> change_speed(int direction, bool urgent) override {
    std::lock_guard lock(log_->mutex);
    if (direction > 0 && log_->faster_asked_at < 0) {
      log_->faster_asked_at = videos_;
      log_->faster_urgent = urgent;
    }
    if (direction < 0 || log_->faster_steps == 0) return std::nullopt;
    --log_->faster_steps;
    return "faster";
  }
  bool can_speed_up() const override {
    std::lock_guard lock(log_->mutex);
    return log_->faster_steps > 0;
  }
  Result end_audio() override {
    std::unique_lock lock(log_->mutex);
    return record(lock, {"end audio"});
  }
  Result finish() override {
    std::unique_lock lock(log_->mutex);
    return record(lock, {"finish"});
  }

 private:
  Result record(std::unique_lock<std::mutex>&, Event e) {
    log_->events.push_back(std::move(e));
    log_->changed.notify_all();
    return {};
  }
  std::shared_ptr<Log> log_;
  int w_, h_;
  int videos_ = 0;
};

VideoEncoderSettings video_settings() { return media_test::video_settings(64, 32); }
using media_test::audio_settings;

struct EncoderFlow : ::testing::Test {
  std::shared_ptr<Log> log = std::make_shared<Log>();
  const media_test::Picture white = media_test::two_band_picture(64, 32, {255, 255, 255}, {255, 255, 255});
  const media_test::Picture black = media_test::two_band_picture(64, 32, {0, 0, 0}, {0, 0, 0});

  VideoEncoder make(VideoEncoderSettings v = video_settings(), AudioEncoderSettings a = audio_settings()) {
    auto encoder = detail::make_video_encoder(
        v, a, std::make_unique<RecordingBackend>(log, static_cast<int>(v.width), static_cast<int>(v.height)));
    EXPECT_TRUE(encoder) << media::describe(encoder.error());
    return std::move(*encoder);
  }

  engine::Frame frame(const media_test::Picture& p, std::int64_t time) {
    return engine::Frame{p.bytes.data(), p.width, p.height, p.stride, time, engine::ColorFormat::Bgra8};
  }

  // `count` 1080p pictures, 1/60 s apart.
  void send_1080p(VideoEncoder& encoder, int count) {
    const auto picture = media_test::two_band_picture(1920, 1080, {255, 255, 255}, {0, 0, 0});
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(encoder.send_frame(
          engine::Frame{picture.bytes.data(), 1920, 1080, picture.stride, i * 166'666, engine::ColorFormat::Bgra8}));
    }
  }

  // Lets a backend started with `release` false go on.
  void release() {
    {
      std::lock_guard lock(log->mutex);
      log->release = true;
    }
    log->changed.notify_all();
  }

  // Until the transcode has started and holds the first picture.
  bool first_picture_held() {
    std::unique_lock lock(log->mutex);
    return log->changed.wait_for(lock, std::chrono::seconds(10), [&] { return log->videos_entered > 0; });
  }

  void wait_destroyed() {
    std::unique_lock lock(log->mutex);
    log->changed.wait(lock, [&] { return log->destroyed; });
  }
};

TEST_F(EncoderFlow, VideoClockStartsAtTheFirstFrameWhicheverOperationSendsIt) {
  auto encoder = make();
  ASSERT_TRUE(encoder.send_frame_buffer(white.bytes, 5'000'000));
  ASSERT_TRUE(encoder.send_frame(frame(black, 5'166'666)));
  ASSERT_TRUE(encoder.send_frame(frame(white, 5'500'000)));
  ASSERT_TRUE(encoder.finish());
  EXPECT_THAT(log->snapshot(),
              ElementsAre(Event{"video", 0, 0, 235}, Event{"video", 166'666, 0, 16}, Event{"video", 500'000, 0, 235},
                          Event{"end video"}, Event{"end audio"}, Event{"finish"}));
}

TEST_F(EncoderFlow, AudioClockCountsWholePcmFramesQueuedBefore) {
  auto encoder = make();
  const std::vector<std::uint8_t> ten_ms(1920), six_bytes(6), empty;
  ASSERT_TRUE(encoder.send_audio_buffer(ten_ms));
  ASSERT_TRUE(encoder.send_audio_buffer(ten_ms));
  ASSERT_TRUE(encoder.send_audio_buffer(six_bytes));  // one whole frame, 2 bytes over
  ASSERT_TRUE(encoder.send_audio_buffer(empty));
  ASSERT_TRUE(encoder.send_audio_buffer(ten_ms));
  EXPECT_EQ(encoder.audio_samples_sent(), 480u + 480 + 1 + 0 + 480);
  ASSERT_TRUE(encoder.finish());
  // 961 frames at 48 kHz = 200,208.33 ticks, rounded down.
  EXPECT_THAT(log->snapshot(),
              ElementsAre(Event{"audio", 0, 1920}, Event{"audio", 100'000, 1920}, Event{"audio", 200'000, 6},
                          Event{"audio", 200'208, 0}, Event{"audio", 200'208, 1920}, Event{"end video"},
                          Event{"end audio"}, Event{"finish"}));
}

TEST_F(EncoderFlow, DisabledStreamsRefuseTheirSendsAndQueueNothing) {
  auto encoder = make(video_settings(), audio_settings(false));
  const std::vector<std::uint8_t> pcm(1920);
  auto audio = encoder.send_audio_buffer(pcm);
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().kind, VideoEncoderError::Kind::AudioDisabled);
  EXPECT_EQ(encoder.audio_samples_sent(), 0u);
  ASSERT_TRUE(encoder.finish());
  EXPECT_THAT(log->snapshot(), ElementsAre(Event{"end video"}, Event{"end audio"}, Event{"finish"}));

  VideoEncoderSettings off = video_settings();
  off.disabled = true;
  auto audio_only = make(off, audio_settings());
  auto video = audio_only.send_frame(frame(white, 0));
  ASSERT_FALSE(video);
  EXPECT_EQ(rpc::encoder_error_text(video.error()), "Video encoding is disabled");
}

TEST_F(EncoderFlow, StartFailureIsReportedByTheNextSendAndStaysSticky) {
  log->fail_start = true;
  auto encoder = make();
  wait_destroyed();  // the transcode thread has ended
  auto first = encoder.send_frame(frame(white, 0));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), broken());
  EXPECT_EQ(rpc::encoder_error_text(first.error()), "Windows API error: The device is broken (0x887A0005)");
  const std::vector<std::uint8_t> pcm(1920);
  auto later = encoder.send_audio_buffer(pcm);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), broken()) << "a failed transcode is not reported as success later";
  EXPECT_EQ(encoder.audio_samples_sent(), 0u);
  auto finished = encoder.finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), broken());
  auto again = encoder.finish();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), broken());
}

TEST_F(EncoderFlow, FailureWhileRunningDropsWhatIsQueuedAndReachesSendsAndFinish) {
  log->fail_at_video = 1;
  log->release = false;
  auto encoder = make();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(encoder.send_frame(frame(white, i * 1000)));
  {
    std::lock_guard lock(log->mutex);
    log->release = true;
  }
  log->changed.notify_all();
  wait_destroyed();
  auto send = encoder.send_frame(frame(white, 9000));
  ASSERT_FALSE(send);
  EXPECT_EQ(send.error(), broken());
  auto finished = encoder.finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), broken());
  EXPECT_THAT(log->snapshot(), ElementsAre(Event{"video", 0, 0, 235})) << "nothing after the failure is consumed";
}

TEST_F(EncoderFlow, FinishTwiceGivesTheFirstOutcomeAndLaterSendsAreRefused) {
  auto encoder = make();
  ASSERT_TRUE(encoder.send_frame(frame(white, 0)));
  ASSERT_TRUE(encoder.finish());
  ASSERT_TRUE(encoder.finish());
  auto frame_after = encoder.send_frame(frame(white, 1000));
  ASSERT_FALSE(frame_after);
  EXPECT_EQ(rpc::encoder_error_text(frame_after.error()), "Failed to send frame: sending on a closed channel");
  const std::vector<std::uint8_t> pcm(4);
  auto audio_after = encoder.send_audio_buffer(pcm);
  ASSERT_FALSE(audio_after);
  EXPECT_EQ(rpc::encoder_error_text(audio_after.error()), "Failed to send audio: sending on a closed channel");
  EXPECT_EQ(log->snapshot().size(), 4u);
}

TEST_F(EncoderFlow, TeardownWithoutFinishEndsBothStreamsAndWaitsForTheTranscode) {
  {
    auto encoder = make();
    ASSERT_TRUE(encoder.send_frame(frame(white, 0)));
  }
  EXPECT_TRUE(log->destroyed) << "the destructor joined the transcode thread";
  EXPECT_THAT(log->snapshot(),
              ElementsAre(Event{"video", 0, 0, 235}, Event{"end video"}, Event{"end audio"}, Event{"finish"}));
}

// The queue holds one second of pictures (60 at 60 fps): a transcode that falls behind
// costs dropped pictures, never memory, never audio, and the drain stays that short.
TEST_F(EncoderFlow, ASlowTranscodeDropsPicturesPastOneSecondButNoAudio) {
  log->release = false;
  auto encoder = make();
  const std::vector<std::uint8_t> ten_ms(1920);
  constexpr int kSent = 180;
  for (int i = 0; i < kSent; ++i) {
    if (i == 100) {
      ASSERT_TRUE(encoder.request_key_frame());  // asked while full: carried over
    }
    ASSERT_TRUE(encoder.send_frame(frame(white, i * 166'666)));
    ASSERT_TRUE(encoder.send_audio_buffer(ten_ms));
  }
  // One picture may already be on the transcode thread, the others wait in the queue.
  const std::uint64_t dropped = encoder.frames_dropped();
  EXPECT_GE(dropped, kSent - 61u);
  EXPECT_LE(dropped, kSent - 60u);
  auto drained = encoder.drain_point();
  EXPECT_FALSE(drained(std::chrono::milliseconds(0)));
  {
    std::lock_guard lock(log->mutex);
    log->release = true;
  }
  log->changed.notify_all();
  ASSERT_TRUE(drained(std::chrono::seconds(10)));
  ASSERT_TRUE(encoder.send_frame(frame(black, kSent * 166'666)));
  ASSERT_TRUE(encoder.finish());
  int videos = 0, audios = 0, keys = 0;
  for (const auto& e : log->snapshot()) {
    videos += e.what == "video";
    audios += e.what == "audio";
    keys += e.key;
  }
  EXPECT_EQ(videos, static_cast<int>(kSent - dropped + 1));
  EXPECT_EQ(audios, kSent);
  EXPECT_EQ(keys, 1);
  // The request lands on the first picture accepted after it: one that a freed slot let in
  // later in the burst, or else the one sent after the drain.
  for (const auto& e : log->snapshot())
    if (e.key) {
      EXPECT_GE(e.timestamp, 100 * 166'666) << "no picture before the request is keyed";
    }
}

// Pictures refused at a full queue before they cost a conversion are drops as much as
// those refused at the push: the speed steps hear of them at the next picture coded,
// not a quarter second later from the queue's depth, and the ask is urgent.
TEST_F(EncoderFlow, PicturesRefusedAtAFullQueueAskForAFasterStepAtTheNextPicture) {
  log->release = false;
  auto encoder = make(media_test::video_settings(1920, 1080));
  send_1080p(encoder, 20);
  ASSERT_GE(encoder.frames_dropped(), 9u);
  release();
  ASSERT_TRUE(encoder.finish());
  // Asked after the picture that was already on the transcode thread when the drops
  // began, or after the first one behind it.
  std::lock_guard lock(log->mutex);
  EXPECT_GE(log->faster_asked_at, 1);
  EXPECT_LE(log->faster_asked_at, 2);
  EXPECT_TRUE(log->faster_urgent);
}

// Sound past two seconds queued behind a stalled transcode is dropped, and reaches the
// backend as silence of the same length where it was: the sound after it keeps its time,
// also when the gap is the last thing before the end.
TEST_F(EncoderFlow, SoundPastTwoSecondsQueuedBecomesSilenceInItsPlace) {
  constexpr std::size_t kBlock = 1920;  // 10 ms at 48 kHz, stereo
  for (const bool more_after : {true, false}) {
    SCOPED_TRACE(more_after ? "sound after the gap" : "the end after the gap");
    log = std::make_shared<Log>();
    log->release = false;
    auto encoder = make();
    ASSERT_TRUE(encoder.send_frame(frame(white, 0)));  // holds the transcode in write_video
    const std::vector<std::uint8_t> ten_ms(kBlock, 7);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(encoder.send_audio_buffer(ten_ms));
    {
      std::lock_guard lock(log->mutex);
      log->release = true;
    }
    log->changed.notify_all();
    ASSERT_TRUE(encoder.drain_point()(std::chrono::seconds(10)));
    if (more_after) {
      ASSERT_TRUE(encoder.send_audio_buffer(ten_ms));
    }
    ASSERT_TRUE(encoder.finish());
    std::vector<Event> sound;
    for (const auto& e : log->snapshot())
      if (e.what == "audio") sound.push_back(e);
    ASSERT_GE(sound.size(), 201u);
    // The first two seconds as sent, then the third as silence from 2 s on.
    for (std::size_t i = 0; i < 200; ++i)
      EXPECT_EQ(sound[i], (Event{"audio", static_cast<std::int64_t>(i) * 100'000, kBlock}));
    EXPECT_EQ(sound[200].timestamp, 20'000'000);
    std::size_t silent = 0;
    for (std::size_t i = 200; i < sound.size() - (more_after ? 1 : 0); ++i) silent += sound[i].bytes;
    EXPECT_EQ(silent, 100 * kBlock);
    if (more_after) {
      EXPECT_EQ(sound.back(), (Event{"audio", 30'000'000, kBlock}));
    }
    EXPECT_EQ(encoder.audio_samples_sent(), (more_after ? 301u : 300u) * 480);
  }
}

// Sound wakes the transcode only once some of it has gathered: a block that woke nobody
// is still reached by a drain point, and by the next picture, before it.
TEST_F(EncoderFlow, SoundThatWokeNobodyIsReachedByADrainPointAndByThePictureAfterIt) {
  auto encoder = make();
  auto transcoded = [&](std::size_t count) {
    std::vector<std::string> seen;
    std::unique_lock lock(log->mutex);
    log->changed.wait_for(lock, std::chrono::seconds(10), [&] { return log->events.size() >= count; });
    for (const auto& e : log->events) seen.push_back(e.what);
    return seen;
  };
  // A picture first, so that the transcode then waits for the next wake.
  ASSERT_TRUE(encoder.send_frame(frame(white, 0)));
  ASSERT_THAT(transcoded(1), ElementsAre("video"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const std::vector<std::uint8_t> forty_ms(7680);
  ASSERT_TRUE(encoder.send_audio_buffer(forty_ms));
  EXPECT_TRUE(encoder.drain_point()(std::chrono::seconds(10)));
  EXPECT_THAT(transcoded(2), ElementsAre("video", "audio"));

  ASSERT_TRUE(encoder.send_audio_buffer(forty_ms));
  ASSERT_TRUE(encoder.send_frame(frame(black, 500'000)));
  EXPECT_THAT(transcoded(4), ElementsAre("video", "audio", "audio", "video"));
  ASSERT_TRUE(encoder.finish());
}

TEST_F(EncoderFlow, AMovedFromEncoderRefusesEverything) {
  auto encoder = make();
  VideoEncoder taken = std::move(encoder);
  EXPECT_FALSE(encoder.send_frame(frame(white, 0)));
  EXPECT_FALSE(encoder.finish());
  EXPECT_TRUE(taken.finish());
}

TEST(EncoderSettings, UnencodableSettingsAreRefusedWhenTheEncoderIsBuilt) {
  struct Case {
    const char* name;
    void (*change)(VideoEncoderSettings&, AudioEncoderSettings&);
    const char* text;
  };
  const Case cases[] = {
      {"zero sample rate", [](auto&, auto& a) { a.sample_rate = 0; }, "the audio sample rate must be above 0"},
      {"zero channels", [](auto&, auto& a) { a.channel_count = 0; }, "the audio channel count must be above 0"},
      {"zero audio bitrate", [](auto&, auto& a) { a.bitrate = 0; }, "the audio bitrate must be above 0"},
      {"zero video bitrate", [](auto& v, auto&) { v.bitrate = 0; }, "the video bitrate must be above 0"},
      {"zero frame rate", [](auto& v, auto&) { v.frame_rate = 0; }, "the frame rate must be above 0"},
      {"zero width", [](auto& v, auto&) { v.width = 0; }, "the video size must be above 0"},
  };
  for (const Case& c : cases) {
    VideoEncoderSettings v = video_settings();
    AudioEncoderSettings a = audio_settings();
    c.change(v, a);
    auto memory = create_packet_encoder(v, a, [](std::shared_ptr<EncodedPacket>) {});
    ASSERT_FALSE(memory) << c.name;
    EXPECT_EQ(memory.error().kind, VideoEncoderError::Kind::InvalidSettings) << c.name;
    EXPECT_THAT(rpc::encoder_error_text(memory.error()), ::testing::HasSubstr(c.text)) << c.name;
  }
  // What the codec itself refuses comes back as a clear error, not a crash.
  AudioEncoderSettings odd_rate = audio_settings();
  odd_rate.sample_rate = 12'345;
  auto refused = create_packet_encoder(video_settings(), odd_rate, [](std::shared_ptr<EncodedPacket>) {});
  ASSERT_FALSE(refused);
  EXPECT_THAT(rpc::encoder_error_text(refused.error()),
              ::testing::StartsWith("Windows API error: the AAC encoder refused 12345 Hz, 2 channels: "));
  // Audio fields do not matter when the encoder has no audio.
  AudioEncoderSettings off = audio_settings(false);
  off.sample_rate = 0;
  off.channel_count = 0;
  EXPECT_TRUE(create_packet_encoder(video_settings(), off, [](std::shared_ptr<EncodedPacket>) {}));
}

// At 1080p the queue holds what 32 MiB hold (10 pictures), not a second of them.
TEST_F(EncoderFlow, ALargePictureQueueIsBoundedBySizeNotBySeconds) {
  log->release = false;
  auto encoder = make(media_test::video_settings(1920, 1080));
  send_1080p(encoder, 30);
  EXPECT_GE(encoder.frames_dropped(), 30u - 11u);
  EXPECT_LE(encoder.frames_dropped(), 30u - 10u);
  release();
  ASSERT_TRUE(encoder.finish());
}

// While the backend has a faster step, the 1080p queue holds twice its bound (20) before
// it drops; the pictures past the bound ask for that step urgently, as drops do. Without
// one it drops at the bound.
TEST_F(EncoderFlow, WhileAFasterStepRemainsTheQueueHoldsTwiceItsBound) {
  for (const auto& [steps, held] : {std::pair{0, 10u}, std::pair{1, 20u}}) {
    SCOPED_TRACE(steps);
    log = std::make_shared<Log>();
    log->release = false;
    log->faster_steps = steps;
    auto encoder = make(media_test::video_settings(1920, 1080));
    send_1080p(encoder, 1);
    ASSERT_TRUE(first_picture_held());
    send_1080p(encoder, 40);
    EXPECT_EQ(encoder.frames_dropped(), 40u - held);
    release();
    ASSERT_TRUE(encoder.finish());
    std::lock_guard lock(log->mutex);
    if (steps > 0) {
      EXPECT_EQ(log->faster_asked_at, 2) << "asked once the first picture queued behind the held one is coded";
      EXPECT_TRUE(log->faster_urgent);
    }
  }
}

long resident_bytes() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return -1;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

// A burst that filled the queue leaves spare pictures behind; on a still screen no
// picture comes to trim them, and they are let go all the same.
TEST_F(EncoderFlow, SparePicturesLeftByABurstAreLetGoWhileNothingComes) {
  log->release = false;
  auto encoder = make(media_test::video_settings(1920, 1080));
  send_1080p(encoder, 1);
  ASSERT_TRUE(first_picture_held());
  send_1080p(encoder, 9);
  release();
  {
    std::unique_lock lock(log->mutex);
    ASSERT_TRUE(log->changed.wait_for(lock, std::chrono::seconds(10), [&] { return log->events.size() == 10; }));
  }
  // Six spares at most stay after the burst, each a 1080p I420 picture.
  const long picture = 1920 * 1088 * 3 / 2;
  const long after_burst = resident_bytes();
  long now = after_burst;
  for (int i = 0; i < 100 && after_burst - now < 4 * picture; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = resident_bytes();
  }
  EXPECT_GE(after_burst - now, 4 * picture);
  ASSERT_TRUE(encoder.finish());
}

using detail::SpeedGovernor;

// The governor over a 60 fps stream: each row feeds phases of pictures (how many wait
// behind each, what share of its interval each encode takes) and lists the moves asked
// for, each taken, at the second they came.
struct GovernorPhase {
  double seconds;
  std::size_t waiting;
  double busy_share;
  bool dropping = false;
};
struct GovernorCase {
  const char* name;
  std::vector<GovernorPhase> phases;
  std::vector<std::pair<double, SpeedGovernor::Move>> moves;
};

TEST(SpeedGovernor, FallsBehindForAMomentToGoFasterAndReturnsWhenThereIsRoom) {
  using Move = SpeedGovernor::Move;
  constexpr std::size_t kBound = 10;
  const std::vector<GovernorCase> cases = {
      {"keeping up never moves", {{60, 1, 0.9}}, {}},
      {"a short burst is waited out", {{0.2, 6, 1.0}, {5, 0, 0.5}, {0.2, 9, 1.0}, {5, 0, 0.5}}, {}},
      {"behind a quarter second goes faster, one step each half second while it lasts",
       {{2.2, 8, 1.0}},
       {{0.3, Move::Faster}, {0.8, Move::Faster}, {1.3, Move::Faster}, {1.8, Move::Faster}}},
      {"room for 5 s goes back; busy does not",
       {{0.6, 8, 1.0}, {10, 1, 0.7}, {6, 1, 0.3}},
       {{0.3, Move::Faster}, {15.6, Move::Slower}}},
      {"a relapse soon after the return asks twice the calm",
       {{0.6, 8, 1.0}, {5.5, 1, 0.2}, {0.6, 8, 1.0}, {10.5, 1, 0.2}},
       {{0.3, Move::Faster}, {5.6, Move::Slower}, {6.4, Move::Faster}, {16.7, Move::Slower}}},
      {"no return from the first step", {{30, 0, 0.1}}, {}},
      {"pictures dropped walk the steps at once, a step each 0.15 s",
       {{0.5, 9, 1.0, true}, {0.3, 8, 1.0}},
       {{0.0, Move::Faster}, {0.2, Move::Faster}, {0.3, Move::Faster}, {0.5, Move::Faster}}},
      {"a loss straight after a step taken while only behind moves at once",
       {{0.3, 8, 1.0}, {0.3, 9, 1.0, true}},
       {{0.3, Move::Faster}, {0.3, Move::Faster}, {0.5, Move::Faster}}},
  };
  for (const auto& c : cases) {
    SpeedGovernor governor;
    std::vector<std::pair<double, Move>> moves;
    constexpr std::int64_t kInterval = 10'000'000 / 60;
    std::int64_t now = 0;
    for (const auto& phase : c.phases) {
      const auto end = now + static_cast<std::int64_t>(phase.seconds * 1e7);
      for (; now < end; now += kInterval) {
        const auto move = governor.observe(now, static_cast<std::int64_t>(phase.busy_share * kInterval), phase.waiting,
                                           kBound, phase.dropping);
        if (move == Move::Stay) continue;
        governor.moved(move, true, now);
        moves.emplace_back(std::round(static_cast<double>(now) / 1e6) / 10, move);
      }
    }
    EXPECT_EQ(moves, c.moves) << c.name;
  }
}

// A step the encoder does not have is asked again no sooner than half a second later.
TEST(SpeedGovernor, AStepRefusedIsAskedAgainHalfASecondLater) {
  SpeedGovernor governor;
  std::vector<std::int64_t> asked;
  for (std::int64_t now = 0; now < 30'000'000; now += 166'666) {
    const auto move = governor.observe(now, 166'666, 9, 10);
    if (move == SpeedGovernor::Move::Stay) continue;
    governor.moved(move, false, now);
    asked.push_back(now / 1'000'000);
  }
  EXPECT_EQ(asked, (std::vector<std::int64_t>{2, 7, 12, 18, 23, 28}));  // tenths of a second
  EXPECT_EQ(governor.step(), 0);
}

// Once a step back is taken, pictures being lost walk the steps at once again, although
// the last faster step asked for before it was refused.
TEST(SpeedGovernor, AfterAStepBackDropsWalkTheStepsAtOnceAgain) {
  using Move = SpeedGovernor::Move;
  SpeedGovernor governor;
  constexpr std::int64_t kSecond = 10'000'000;
  ASSERT_EQ(governor.observe(0, 0, 0, 10, true), Move::Faster);
  governor.moved(Move::Faster, true, 0);
  ASSERT_EQ(governor.observe(kSecond, 0, 0, 10, true), Move::Faster);
  governor.moved(Move::Faster, false, kSecond);  // the last step
  ASSERT_EQ(governor.step(), 1);
  std::int64_t now = kSecond;
  Move move = Move::Stay;
  while (move == Move::Stay && now < 60 * kSecond) move = governor.observe(now += kSecond / 60, 0, 0, 10);
  ASSERT_EQ(move, Move::Slower);
  governor.moved(Move::Slower, true, now);
  EXPECT_EQ(governor.observe(now + SpeedGovernor::kSettleDropping, 0, 0, 10, true), Move::Faster);
}

// A pool's spares over time (takes and returns, with the spares left after each):
// those that no take reached through a whole window go, down to one, and a pool in
// steady use keeps what it takes.
TEST(SpareTrim, SparesUnusedThroughAWindowAreLetGoDownToOne) {
  struct Change {
    std::int64_t at;
    std::size_t spares;
    std::size_t let_go;
  };
  struct Case {
    const char* what;
    std::vector<Change> changes;
  } cases[] = {
      {"a burst's spares sit unused: all but one go once the window ends",
       {{0, 5, 0}, {40, 4, 0}, {50, 5, 0}, {90, 4, 0}, {100, 5, 3}, {140, 1, 0}}},
      {"every spare taken within the window: none goes", {{0, 5, 0}, {40, 0, 0}, {60, 5, 0}, {100, 5, 0}}},
      {"one spare or none: nothing to let go", {{0, 1, 0}, {50, 0, 0}, {100, 1, 0}, {250, 1, 0}}},
      {"the window after a trim counts from what the trim left",
       {{0, 3, 0}, {100, 3, 2}, {150, 4, 0}, {200, 4, 0}, {300, 4, 3}}},
  };
  for (const auto& c : cases) {
    detail::SpareTrim trim(100, 1);
    for (const auto& change : c.changes)
      EXPECT_EQ(trim.after_change(change.at, change.spares), change.let_go) << c.what << ", at " << change.at;
  }
}

}  // namespace
}  // namespace pelko::media
