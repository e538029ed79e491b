/*
 * Drives the recording handler through a fake encoder factory and a manual clock, checking which
 * files survive a failed start, how often the file is finished, and which audio reaches the
 * encoder. Each test creates handlers from settings, then feeds frames, audio, stop flags and
 * close calls by hand, in the order under test. The results are read from the disk, the shared
 * counters and the factory's record.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "fakes/session_fakes.h"
#include "base/fs.h"
#include "features/session/clip_files.h"
#include "features/session/recording.h"

using namespace pelko;

TEST(FailedRecordingStart, RemovesOnlyTheFilesItCreated) {
  // The process id keeps test processes running at the same time out of each other's folders, and
  // the removal clears what an earlier process with the same id left.
  auto dir = std::filesystem::temp_directory_path() / ("pelko-recstart-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  fakes::ManualClock clock;
  auto factory = std::make_shared<fakes::CountingFactory>(clock);
  auto settings = [&](const std::string& base) {
    session::RecordingHandlerSettings s;
    s.path = dir / (base + ".mp4");
    s.thumbnail_path = dir / (base + ".jpg");
    s.shared = std::make_shared<session::RecordingShared>();
    s.encoder.width = s.encoder.height = 16;
    s.factory = factory;
    return s;
  };

  // The handler made the file, then the capture failed to start: nothing stays.
  auto made = settings("Screen 1 2025-03-07 21-05-09");
  ASSERT_TRUE(session::RecordingHandler::create(made));
  ASSERT_TRUE(std::filesystem::exists(made.path));
  session::remove_failed_recording_files(made);
  EXPECT_FALSE(std::filesystem::exists(made.path));

  // The encoder was refused (say the name was taken meanwhile): the file there is another clip's.
  auto taken = settings("Screen 1 2025-03-07 21-05-10");
  std::ofstream(taken.path) << "another clip";
  std::ofstream(taken.thumbnail_path) << "its thumbnail";
  // Makes the next encoder creation fail, so this attempt has created neither of the two files.
  // Finding a file at the path is therefore no proof that it may be deleted.
  factory->failures_left.store(1);
  ASSERT_FALSE(session::RecordingHandler::create(taken));
  session::remove_failed_recording_files(taken);
  EXPECT_EQ(fs::read_file(taken.path), "another clip");
  EXPECT_TRUE(std::filesystem::exists(taken.thumbnail_path));
  std::filesystem::remove_all(dir);
}

TEST(RecordingHandler, FinishesTheFileOnceWhoeverComesFirst) {
  auto dir = std::filesystem::temp_directory_path() / ("pelko-rechandler-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  fakes::ManualClock clock;
  auto factory = std::make_shared<fakes::CountingFactory>(clock);
  std::vector<std::uint8_t> pixels(16 * 16 * 4, 0x80);
  // The frame only points at the pixels, so they must outlive it. A row is 16 * 4 = 64 bytes.
  engine::Frame f{pixels.data(), 16, 16, 64, 0};
  for (bool stop_flag_first : {true, false}) {
    SCOPED_TRACE(stop_flag_first ? "stop flag, then stop_recording" : "window closed, then stop flag");
    // Both rounds use one factory and its count keeps growing, so the check below compares the
    // difference.
    const int finished_before = factory->log->finished.load();
    session::RecordingHandlerSettings s;
    s.path = dir / (stop_flag_first ? "a.mp4" : "b.mp4");
    s.thumbnail_path = session::with_extension(s.path, "jpg");
    // Fresh for each round: a stop flag or frame count left from the first would spoil the second.
    s.shared = std::make_shared<session::RecordingShared>();
    s.encoder.width = s.encoder.height = 16;
    s.factory = factory;
    auto h = session::RecordingHandler::create(s);
    ASSERT_TRUE(h);
    capture::FrameControl first;
    ASSERT_TRUE((*h)->on_frame_arrived(f, first));
    EXPECT_EQ(s.shared->frames.load(), 1u);
    if (stop_flag_first) {
      s.shared->stop.store(true);
      capture::FrameControl control;
      ASSERT_TRUE((*h)->on_frame_arrived(f, control));
      EXPECT_TRUE(control.stopped());
    } else {
      // Here the close finishes the file, and the audio, the frame and the second close that
      // follow must succeed or be ignored without finishing it again.
      ASSERT_TRUE((*h)->on_closed());
      std::vector<std::uint8_t> pcm(64, 0);
      (*h)->feed_audio(pcm, 0);  // dropped: the file is finished
      s.shared->stop.store(true);
      capture::FrameControl control;
      ASSERT_TRUE((*h)->on_frame_arrived(f, control));
    }
    ASSERT_TRUE((*h)->on_closed());  // stop_recording's own call
    EXPECT_EQ(factory->log->finished.load() - finished_before, 1);
    EXPECT_EQ(s.shared->frames.load(), 1u);  // frames after the stop are not encoded
  }
  std::filesystem::remove_all(dir);
}

// The file's audio starts at its first frame: the encoder counts audio from its first
// sample and video from its first frame, and the mixer's first block is mixed two blocks'
// length after its first sample was heard (10 ms blocks here).
TEST(RecordingHandler, AudioStartsWithTheFirstFrame) {
  struct Event {
    bool frame = false;
    std::int64_t at_ms = 0;
    std::uint8_t fill = 0;       // of a 10 ms block, 48 kHz stereo
    std::int64_t handed_ms = 0;  // when the handler got the block, if later than it was mixed
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<std::pair<std::uint8_t, std::size_t>> runs;  // (byte, frames) the encoder got
  };
  // A block's first sample was heard 20 ms before at_ms, and 1 ms is 48 audio frames. Mixed at
  // 1040, it was heard at 1020, so 20 ms or 960 frames of silence fill the gap after the video
  // frame at 1000. Mixed at 1015, it was heard at 995, so 240 frames are cut. The waiting block
  // was heard at 975: the cut of 1200 frames takes two whole blocks and half of the third. Timing
  // the late block by its handover at 1049 would wrongly add 29 ms of silence.
  const std::vector<Case> cases = {
      {"heard after the first frame: silence first, later blocks unchanged",
       {{true, 1000}, {false, 1040, 0x11}, {false, 1041, 0x22}},
       {{0x00, 960}, {0x11, 480}, {0x22, 480}}},
      {"heard before the first frame: its start is cut", {{true, 1000}, {false, 1015, 0x11}}, {{0x11, 240}}},
      {"arrived before the first frame: it waits, then the cut runs on into the next blocks",
       {{false, 995, 0x11}, {true, 1000}, {false, 1005, 0x22}, {false, 1015, 0x33}},
       {{0x33, 240}}},
      {"heard with the first frame: sent whole", {{true, 1000}, {false, 1020, 0x11}}, {{0x11, 480}}},
      {"handed over late (the handler was busy): timed by when it was mixed",
       {{true, 1000}, {false, 1020, 0x11, 1049}},
       {{0x11, 480}}},
  };
  auto dir = std::filesystem::temp_directory_path() / ("pelko-recaudio-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::uint8_t> pixels(16 * 16 * 4, 0x80);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::ManualClock clock;
    auto factory = std::make_shared<fakes::CountingFactory>(clock);
    session::RecordingHandlerSettings s;
    s.path = dir / "a.mp4";
    s.shared = std::make_shared<session::RecordingShared>();
    s.encoder.width = s.encoder.height = 16;
    s.encoder.has_audio = true;
    s.encoder.sample_rate = 48000;
    s.encoder.channels = 2;
    s.factory = factory;
    // The clock lives on the stack, so the deleter does nothing. It is declared before the handler
    // and so outlives it.
    s.clock = std::shared_ptr<session::SessionClock>(&clock, [](session::SessionClock*) {});
    auto h = session::RecordingHandler::create(s);
    ASSERT_TRUE(h);
    for (const auto& e : c.events) {
      // The clock shows the handover time, while the call below passes the mixing time, so the two
      // differ only for the late block.
      clock.now = std::max(e.at_ms, e.handed_ms) * 10'000;
      if (e.frame) {
        engine::Frame f{pixels.data(), 16, 16, 64, e.at_ms * 10'000};
        capture::FrameControl control;
        ASSERT_TRUE((*h)->on_frame_arrived(f, control));
      } else {
        (*h)->feed_audio(std::vector<std::uint8_t>(480 * 4, e.fill), e.at_ms * 10'000);
      }
    }
    // Collapses the encoder's audio into runs of equal bytes. Neighbouring blocks need different
    // fill values, or they would merge into one run.
    std::vector<std::pair<std::uint8_t, std::size_t>> runs;
    for (auto byte : factory->last_made->audio) {
      if (runs.empty() || runs.back().first != byte) runs.emplace_back(byte, 0);
      ++runs.back().second;
    }
    // From bytes to audio frames: two channels of two bytes each.
    for (auto& run : runs) run.second /= 4;
    EXPECT_EQ(runs, c.runs);
  }
  std::filesystem::remove_all(dir);
}
