/*
 * Checks that cleaning up after a failed start deletes a clip only if that start created it. Each
 * case passes the same settings to RecordingHandler::create and then to
 * remove_failed_recording_files. In the first, create succeeds and the clip must go; in the
 * second, create fails with files already at both paths, and those must stay.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "fakes/session_fakes.h"
#include "src/common/fs.h"
#include "src/session/recording.h"

using namespace pelko;

TEST(FailedRecordingStart, RemovesOnlyTheFilesItCreated) {
  // The process id keeps parallel runs apart, and the remove_all clears what an earlier run with
  // the same id may have left.
  auto dir = std::filesystem::temp_directory_path() / ("pelko-recstart-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  fakes::ManualClock clock;
  auto factory = std::make_shared<fakes::CountingFactory>(clock);
  auto settings = [&](const std::string& base) {
    session::RecordingHandlerSettings s;
    s.path = dir / (base + ".mp4");
    s.thumbnail_path = dir / (base + ".jpg");
    // Fresh for each call, so nothing the first handler leaves in it reaches the second case.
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
  factory->failures_left.store(1);
  ASSERT_FALSE(session::RecordingHandler::create(taken));
  session::remove_failed_recording_files(taken);
  EXPECT_EQ(fs::read_file(taken.path), "another clip");
  EXPECT_TRUE(std::filesystem::exists(taken.thumbnail_path));
  std::filesystem::remove_all(dir);
}
