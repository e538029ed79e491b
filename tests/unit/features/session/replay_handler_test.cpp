#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "fakes/session_fakes.h"
#include "base/fs.h"
#include "features/session/clip_files.h"
#include "features/session/replay_handler.h"
#include "rpc/encoder_errors.h"

using namespace pelko;
using session::ReplayHandler;

namespace {

// A status's problem as the page reads it.
std::optional<std::string> shown(const std::optional<session::Problem>& p) {
  return p ? std::optional(rpc::problem_text(*p)) : std::nullopt;
}

class ReplayHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("pelko-replay-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    pixels_.assign(16 * 16 * 4, 0x80);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  session::ReplayHandlerSettings handler_settings(std::int64_t window_ms, int width = 16, int height = 16) {
    session::ReplayHandlerSettings s;
    s.clip_folder = folder_;
    s.target_name = "Screen 1";
    s.kind = "display";
    s.process = "DP-1";
    s.window_100ns = window_ms * 10'000;
    s.shared = shared_;
    s.encoder.width = static_cast<std::uint32_t>(width);
    s.encoder.height = static_cast<std::uint32_t>(height);
    s.encoder.fps = 10;
    s.encoder.sample_rate = 48000;
    s.encoder.channels = 2;
    s.factory = factory_;
    s.clock = clock_;
    s.saves = &saves_;
    s.discarder = &discarder_;
    return s;
  }

  std::unique_ptr<ReplayHandler> make_handler(std::int64_t window_ms, int width = 16, int height = 16) {
    auto h = ReplayHandler::create(handler_settings(window_ms, width, height));
    EXPECT_TRUE(h);
    return std::move(*h);
  }

  // One frame at the clock's time, then the clock moves 100 ms on.
  void frame(ReplayHandler& h, int width = 16, int height = 16) {
    pixels_.resize(static_cast<std::size_t>(width * height * 4), 0x80);
    engine::Frame f{pixels_.data(), width, height, width * 4, clock_->now.load()};
    capture::FrameControl control;
    ASSERT_TRUE(h.on_frame_arrived(f, control));
    clock_->advance_ms(100);
  }

  // The save thread's end; bounded generously, as a loaded machine may be slow to write.
  void wait_until_saved() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (shared_->saving.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_FALSE(shared_->saving.load());
  }

  // A save of the buffer's first second into the clip folder, as the handler hands one
  // to its save thread.
  session::SaveJob save_job(std::shared_ptr<session::PacketBuffer> packets, session::ClipWriter writer,
                            std::uint64_t frames) {
    session::SaveJob job;
    job.packets = std::move(packets);
    job.start = 0;
    job.cut = 1'000'000;
    job.writer = std::move(writer);
    job.frames = frames;
    job.clip_folder = folder_;
    job.target_name = "Screen 1";
    job.kind = "display";
    job.shared = shared_;
    job.width = job.height = 16;
    job.fps = 10;
    job.clock = clock_;
    return job;
  }

  // One coded key frame in `packets`, as the fake encoder codes it.
  void code_key_frame(const std::shared_ptr<session::PacketBuffer>& packets) {
    auto encoder = factory_->create_replay_encoder({}, packets);
    ASSERT_TRUE(encoder);
    ASSERT_TRUE((*encoder)->request_key_frame());
    ASSERT_TRUE((*encoder)->send_frame(engine::Frame{pixels_.data(), 16, 16, 64, 0}));
  }
  std::vector<std::int64_t> clip_frames(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::int64_t> out;
    for (std::int64_t t; in >> t;) out.push_back(t);
    return out;
  }

  std::filesystem::path folder_;
  std::vector<std::uint8_t> pixels_;
  std::shared_ptr<fakes::ManualClock> clock_ = std::make_shared<fakes::ManualClock>();
  std::shared_ptr<fakes::CountingFactory> factory_ = std::make_shared<fakes::CountingFactory>(*clock_);
  std::shared_ptr<session::ReplayShared> shared_ = std::make_shared<session::ReplayShared>();
  // Last, so their threads are joined before anything they use goes.
  session::EncoderDiscarder discarder_;
  session::ReplaySaves saves_;
};

TEST_F(ReplayHandlerTest, RotatesOneOrTwoSegmentsByAge) {
  auto h = make_handler(2000);
  for (int i = 0; i < 90; ++i) {
    frame(*h);
    EXPECT_GE(h->segment_count(), 1u);
    EXPECT_LE(h->segment_count(), 2u);
  }
  // Starts in 100 ns: 0, 2.0 s, 4.1 s, 6.1 s, 8.2 s.
  std::vector<std::int64_t> expected = {0, 20'000'000, 41'000'000, 61'000'000, 82'000'000};
  EXPECT_EQ(factory_->log->created_at, expected);
  EXPECT_EQ(shared_->frames.load(), 90u);
  // Front segment (6.1 s) at the last frame (8.9 s): 2.8 s.
  EXPECT_EQ(shared_->buffered_ms.load(), 2800u);
  // The two segments share their packets: what is held is the front one's 29.
  EXPECT_EQ(shared_->bytes.load(), 29 * 100u);
}

TEST_F(ReplayHandlerTest, ASaveTakesTheOldestSegmentAndTheServingFrameGoesToTheThumbnail) {
  auto h = make_handler(2000);
  for (int i = 0; i < 55; ++i) frame(*h);  // last frame at 5.4 s; segments from 4.1 s and 2.0 s… dropped at 4.0
  shared_->save_requested.store(true);
  shared_->save_requested.store(true);  // two requests before the frame: one clip
  const auto serving_time = clock_->now.load();
  frame(*h);
  wait_until_saved();
  auto saved = shared_->last_saved();
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (folder_ / "Screen 1 2025-03-07 21-05-05.mp4").string());
  auto frames = clip_frames(*saved);
  EXPECT_GE(frames.size(), 20u);
  EXPECT_LE(frames.size(), 40u);
  EXPECT_EQ(std::count(frames.begin(), frames.end(), serving_time), 0);
  EXPECT_TRUE(std::filesystem::exists(folder_ / "Screen 1 2025-03-07 21-05-05.jpg"));
  auto meta = fs::read_file(folder_ / "Screen 1 2025-03-07 21-05-05.json");
  ASSERT_TRUE(meta);
  EXPECT_NE(meta->find("\"kind\": \"display\""), std::string::npos);
  int clips = 0, temps = 0;
  for (auto& e : std::filesystem::directory_iterator(folder_)) {
    clips += e.path().extension() == ".mp4";
    temps += e.path().filename().string().starts_with("replay-thumb-");
  }
  EXPECT_EQ(clips, 1);
  EXPECT_EQ(temps, 0);
  EXPECT_FALSE(shared_->problem());
  EXPECT_FALSE(shared_->save_requested.load());
}

TEST_F(ReplayHandlerTest, AFailedFreshSegmentConsumesTheRequestKeepsTheFootageAndSaysWhy) {
  auto h = make_handler(2000);
  for (int i = 0; i < 5; ++i) frame(*h);
  factory_->failures_left.store(1);
  shared_->save_requested.store(true);
  frame(*h);
  EXPECT_FALSE(shared_->saving.load());
  EXPECT_EQ(shown(shared_->problem()), "Windows API error: no encoder (0x80004005)");
  EXPECT_FALSE(shared_->last_saved());
  EXPECT_EQ(h->segment_count(), 1u);  // the segment stays, for the next try
  EXPECT_EQ(shared_->buffered_ms.load(), 500u);
  // No temporary thumbnail either.
  int temps = 0;
  for (auto& e : std::filesystem::directory_iterator(folder_))
    temps += e.path().filename().string().starts_with("replay-thumb-");
  EXPECT_EQ(temps, 0);
}

TEST_F(ReplayHandlerTest, ASegmentWithoutFramesIsNotSavedAsAnEmptyClip) {
  auto h = make_handler(2000);
  shared_->save_requested.store(true);
  frame(*h);  // serves the request before the first segment got any frame
  wait_until_saved();
  EXPECT_EQ(shown(shared_->problem()), "could not save the clip: the buffer was empty");
  EXPECT_FALSE(shared_->last_saved());
}

TEST_F(ReplayHandlerTest, StopDiscardsWithoutServingAndACloseSaysWhy) {
  auto h = make_handler(2000);
  frame(*h);
  shared_->stop.store(true);
  shared_->save_requested.store(true);
  engine::Frame f{pixels_.data(), 16, 16, 64, clock_->now.load()};
  capture::FrameControl control;
  ASSERT_TRUE(h->on_frame_arrived(f, control));
  EXPECT_TRUE(control.stopped());
  EXPECT_EQ(h->segment_count(), 0u);
  EXPECT_TRUE(shared_->save_requested.load());  // not served
  EXPECT_FALSE(shared_->ended.load());          // stopped on purpose

  auto shared2 = std::make_shared<session::ReplayShared>();
  shared_ = shared2;
  auto h2 = make_handler(2000);
  ASSERT_TRUE(h2->on_closed());
  EXPECT_TRUE(shared2->ended.load());
  EXPECT_EQ(shown(shared2->problem()), "the captured window was closed");
}

TEST_F(ReplayHandlerTest, FramesOfAnotherSizeAreScaledOnceForEverySegment) {
  auto h = make_handler(2000);
  for (int i = 0; i < 25; ++i) frame(*h, 40, 30);  // two segments after 2 s
  ASSERT_EQ(h->segment_count(), 2u);
  auto& enc = static_cast<fakes::CountingReplayEncoder&>(*h->encoder());
  ASSERT_EQ(enc.buffer_sizes.size(), 25u);  // once per frame, whatever the number of segments
  EXPECT_EQ(enc.buffer_sizes.front(), 16u * 16u * 4u);
}

TEST_F(ReplayHandlerTest, AudioReachesEverySegmentAndIsTimedByWhenItWasMixed) {
  auto h = make_handler(2000);
  for (int i = 0; i < 25; ++i) frame(*h);
  std::vector<std::uint8_t> pcm(1920, 0);  // 10 ms at 48 kHz stereo
  // Mixed at 2.4 s, handed over later (the handler was busy): its first sample was heard
  // two blocks before it was mixed; later blocks follow it.
  h->feed_audio(pcm, 24'000'000);
  h->feed_audio(pcm, 24'100'000);
  ASSERT_EQ(h->segment_count(), 2u);
  auto& encoder = static_cast<fakes::CountingReplayEncoder&>(*h->encoder());
  EXPECT_EQ(encoder.audio_bytes, 3840u);
  EXPECT_EQ(encoder.audio_origins, std::vector<std::int64_t>{24'000'000 - 200'000});
}

}  // namespace

namespace {

TEST_F(ReplayHandlerTest, ARotationThatCannotStartAnEncoderEndsTheCaptureWithItsReason) {
  auto h = make_handler(2000);
  for (int i = 0; i < 20; ++i) frame(*h);  // the next frame (2.0 s) needs a second segment
  factory_->failures_left.store(1);
  engine::Frame f{pixels_.data(), 16, 16, 64, clock_->now.load()};
  capture::FrameControl control;
  auto r = h->on_frame_arrived(f, control);
  ASSERT_FALSE(r);
  EXPECT_EQ(rpc::problem_text(session::problem_of(r.error())), "Windows API error: no encoder (0x80004005)");
  EXPECT_TRUE(shared_->ended.load());
  EXPECT_EQ(shown(shared_->problem()), "Windows API error: no encoder (0x80004005)");
}

}  // namespace

namespace {

TEST_F(ReplayHandlerTest, ARequestThatSlipsInWhileASaveRunsWaitsForItToEnd) {
  auto h = make_handler(2000);
  for (int i = 0; i < 5; ++i) frame(*h);
  // The request was accepted just before a frame took an earlier one and marked it saving.
  shared_->saving.store(true);
  shared_->save_requested.store(true);
  frame(*h);
  EXPECT_TRUE(shared_->save_requested.load());
  EXPECT_EQ(factory_->log->created_at.size(), 1u);  // no fresh segment: nothing was handed over
  EXPECT_EQ(h->segment_count(), 1u);
  shared_->saving.store(false);  // the earlier save ended
  frame(*h);
  wait_until_saved();
  EXPECT_FALSE(shared_->save_requested.load());
  EXPECT_TRUE(shared_->last_saved());
}

}  // namespace

namespace {

TEST_F(ReplayHandlerTest, ATargetNameOfFourByteCharactersStillGetsItsSidecar) {
  std::string emoji;
  for (int i = 0; i < 60; ++i) emoji += "\xf0\x9f\x98\x80";
  auto s = handler_settings(2000);
  s.target_name = emoji;
  s.kind = "window";
  s.process.clear();
  auto h = ReplayHandler::create(std::move(s));
  ASSERT_TRUE(h);
  for (int i = 0; i < 5; ++i) frame(**h);
  shared_->save_requested.store(true);
  frame(**h);
  wait_until_saved();
  auto saved = shared_->last_saved();
  ASSERT_TRUE(saved) << shown(shared_->problem()).value_or("");
  EXPECT_TRUE(std::filesystem::exists(session::with_extension(*saved, "json")));
  EXPECT_TRUE(std::filesystem::exists(session::with_extension(*saved, "jpg")));
}

}  // namespace

namespace {

TEST_F(ReplayHandlerTest, ASaveEndingAfterTheCaptureEndedKeepsTheReasonInProblem) {
  auto h = make_handler(2000);
  auto packets = std::make_shared<session::PacketBuffer>();
  auto encoder = factory_->create_replay_encoder({}, packets);
  ASSERT_TRUE(encoder);
  ASSERT_TRUE((*encoder)->request_key_frame());
  engine::Frame f{pixels_.data(), 16, 16, 64, 0};
  ASSERT_TRUE((*encoder)->send_frame(f));
  auto job = save_job(packets, (*encoder)->clip_writer(), 1);
  shared_->saving.store(true);
  ASSERT_TRUE(h->on_closed());  // the window closed while the save was being written
  session::save_replay_clip(std::move(job));
  EXPECT_TRUE(shared_->last_saved());
  EXPECT_EQ(shown(shared_->problem()), "the captured window was closed");
  EXPECT_FALSE(shared_->saving.load());
}

}  // namespace

namespace {

// Time passes on a still screen: the session's tick keeps the rotation's schedule with
// key frames of the held picture, and serves saves, whenever the frames stop.
struct StillCase {
  const char* name;
  int moving_frames;  // frames every 100 ms before the screen goes still
};

class StillScreen : public ReplayHandlerTest, public ::testing::WithParamInterface<StillCase> {
 protected:
  // Ticks every 100 ms from the clock's time until `until_ms`.
  void tick_until(ReplayHandler& h, std::int64_t until_ms) {
    while (clock_->now.load() <= until_ms * 10'000) {
      h.on_tick();
      clock_->advance_ms(100);
    }
  }
};

TEST_P(StillScreen, TheTickKeepsTheScheduleAndTheFigures) {
  auto h = make_handler(2000);
  for (int i = 0; i < GetParam().moving_frames; ++i) frame(*h);
  tick_until(*h, 8900);
  std::vector<std::int64_t> expected = {0, 20'000'000, 41'000'000, 61'000'000, 82'000'000};
  EXPECT_EQ(factory_->log->created_at, expected);
  EXPECT_EQ(shared_->frames.load(), static_cast<std::uint64_t>(GetParam().moving_frames));
  EXPECT_EQ(shared_->buffered_ms.load(), 2800u);
  // Held: the key frames of the segments from 6.1 s and 8.2 s, nothing older.
  EXPECT_EQ(shared_->bytes.load(), 2 * fakes::CountingReplayEncoder::kPacketBytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, StillScreen,
                         ::testing::Values(StillCase{"AfterTheFirstFrame", 1}, StillCase{"AfterThreeSeconds", 30}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReplayHandlerTest, ASaveOnAStillScreenIsServedByTheTickWithTheHeldPicture) {
  auto h = make_handler(2000);
  for (int i = 0; i < 10; ++i) frame(*h);  // 0 … 0.9 s, then nothing changes
  while (clock_->now.load() < 50'000'000) {
    h->on_tick();
    clock_->advance_ms(100);
  }
  shared_->save_requested.store(true);
  h->on_tick();
  wait_until_saved();
  auto saved = shared_->last_saved();
  ASSERT_TRUE(saved) << shown(shared_->problem()).value_or("");
  // The segment from 2.0 s: its key frame and the next segment's, repeats of the held picture.
  EXPECT_EQ(clip_frames(*saved), (std::vector<std::int64_t>{20'000'000, 41'000'000}));
  EXPECT_TRUE(std::filesystem::exists(session::with_extension(*saved, "jpg")));
  EXPECT_FALSE(shared_->save_requested.load());
}

TEST_F(ReplayHandlerTest, ASaveAskedJustBeforeTheStopIsServedByTheStop) {
  auto h = make_handler(2000);
  for (int i = 0; i < 5; ++i) frame(*h);
  shared_->save_requested.store(true);
  h->serve_pending_save();
  shared_->stop.store(true);
  engine::Frame f{pixels_.data(), 16, 16, 64, clock_->now.load()};
  capture::FrameControl control;
  ASSERT_TRUE(h->on_frame_arrived(f, control));
  h.reset();
  wait_until_saved();
  auto saved = shared_->last_saved();
  ASSERT_TRUE(saved) << shown(shared_->problem()).value_or("");
  EXPECT_EQ(clip_frames(*saved).size(), 5u);
}

TEST_F(ReplayHandlerTest, AFailedSaveLeavesNothingInTheClipFolder) {
  struct Case {
    const char* name;
    std::uint64_t frames;
    bool packets;      // a coded key frame in the buffer
    bool write_fails;  // the clip file cannot be written
    const char* problem;
  };
  const Case cases[] = {
      {"empty buffer", 0, false, false, "could not save the clip: the buffer was empty"},
      {"no coded frame", 5, false, false, "could not save the clip: the buffer was empty"},
      {"write fails", 5, true, true, "could not save the clip: No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto packets = std::make_shared<session::PacketBuffer>();
    if (c.packets) code_key_frame(packets);
    auto job = save_job(
        packets,
        [&c](const session::PacketRun&,
             const session::ClipPathChooser& choose) -> std::expected<std::filesystem::path, session::Problem> {
          if (c.write_fails) return std::unexpected(session::Problem("No space left on device (os error 28)"));
          return choose();
        },
        c.frames);
    shared_->saving.store(true);
    session::save_replay_clip(std::move(job));
    EXPECT_EQ(shown(shared_->problem()), c.problem);
    EXPECT_FALSE(shared_->saving.load());
    EXPECT_TRUE(std::filesystem::is_empty(folder_));
  }
}

// The sidecar and thumbnail are written while the clip is, under the name the clip was
// meant to take; when another took that name meanwhile, they follow the clip to the next.
TEST_F(ReplayHandlerTest, TheSidecarAndThumbnailTakeTheNameTheClipTook) {
  auto packets = std::make_shared<session::PacketBuffer>();
  code_key_frame(packets);
  auto job = save_job(
      packets,
      [](const session::PacketRun&,
         const session::ClipPathChooser& choose) -> std::expected<std::filesystem::path, session::Problem> {
        const auto meant = choose();
        std::ofstream(meant) << "another";  // taken before the clip was renamed into place
        const auto taken = choose();
        std::ofstream(taken) << "clip";
        return taken;
      },
      1);
  std::promise<std::expected<std::string, std::string>> thumbnail;
  job.thumbnail_jpeg = thumbnail.get_future();
  thumbnail.set_value(std::string("jpeg"));
  shared_->saving.store(true);
  session::save_replay_clip(std::move(job));
  EXPECT_FALSE(shared_->problem());
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(folder_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  const std::string base = "Screen 1 2025-03-07 21-05-00";
  EXPECT_EQ(names, (std::vector<std::string>{base + " (2).jpg", base + " (2).json", base + " (2).mp4", base + ".mp4"}));
  EXPECT_EQ(fs::read_file(folder_ / (base + " (2).jpg")).value_or(""), "jpeg");
  EXPECT_NE(fs::read_file(folder_ / (base + " (2).json")).value_or("").find("\"kind\": \"display\""),
            std::string::npos);
}

}  // namespace

namespace {

// A save the folder refuses gives its segment back: the next save, once the folder takes
// files, still has the frames from before the failure and goes to the folder it was asked for.
TEST_F(ReplayHandlerTest, AFailedSaveKeepsItsFootageForTheNextSave) {
  auto h = make_handler(2000);
  for (int i = 0; i < 30; ++i) frame(*h);  // 0 … 2.9 s: segments from 0 and 2.0 s
  std::ofstream(folder_ / "blocker") << "";
  shared_->set_save_folder(folder_ / "blocker" / "clips");  // cannot be made
  shared_->save_requested.store(true);
  frame(*h);
  wait_until_saved();
  EXPECT_EQ(shown(shared_->problem()), "could not save the clip: Not a directory (os error 20)");
  frame(*h);
  EXPECT_EQ(shared_->buffered_ms.load(), 3100u);  // the oldest segment is back
  EXPECT_EQ(h->segment_count(), 3u);

  std::filesystem::remove(folder_ / "blocker");
  const auto later = folder_ / "later";  // deleted meanwhile: made again
  shared_->set_save_folder(later);
  shared_->save_requested.store(true);
  frame(*h);
  wait_until_saved();
  auto saved = shared_->last_saved();
  ASSERT_TRUE(saved) << shown(shared_->problem()).value_or("");
  EXPECT_EQ(std::filesystem::path(*saved).parent_path(), later);
  EXPECT_EQ(clip_frames(*saved).size(), 32u);  // every frame before this save
  EXPECT_FALSE(shared_->problem());
}

// The window closes: nothing is thrown away, the time stands still, and saves are
// served (by the close itself when one was pending) until the buffer stops.
TEST_F(ReplayHandlerTest, AClosedWindowLeavesItsFootageSaveable) {
  auto h = make_handler(2000);
  for (int i = 0; i < 25; ++i) frame(*h);  // 0 … 2.4 s: segments from 0 and 2.0 s
  shared_->save_requested.store(true);
  ASSERT_TRUE(h->on_closed());  // at 2.5 s
  EXPECT_TRUE(shared_->ended.load());
  EXPECT_TRUE(shared_->footage_kept.load());
  wait_until_saved();
  auto first = shared_->last_saved();
  ASSERT_TRUE(first) << shown(shared_->problem()).value_or("");
  EXPECT_EQ(clip_frames(*first).size(), 25u);
  EXPECT_EQ(shown(shared_->problem()), "the captured window was closed");

  clock_->advance_ms(5000);
  h->on_tick();
  EXPECT_EQ(shared_->buffered_ms.load(), 500u);  // the segment from 2.0 s, as it was at the close
  shared_->save_requested.store(true);
  h->on_tick();
  wait_until_saved();
  auto second = shared_->last_saved();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(clip_frames(*second).size(), 5u);
  EXPECT_EQ(h->segment_count(), 0u);
}

}  // namespace
