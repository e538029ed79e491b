#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "base/fs.h"
#include "features/session/session_encoder.h"

using namespace pelko;

// The replay buffer's clip writer muxes a run of its packets into the chosen file, and
// never replaces a file already there.
TEST(ClipWrite, PublishesTheClipWithoutReplacingAFileAlreadyThere) {
  auto dir = std::filesystem::temp_directory_path() / ("pelko-clipwrite-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  session::EncoderParams p;
  p.width = p.height = 64;
  p.fps = 10;
  p.video_bitrate = 1'000'000;
  auto packets = std::make_shared<session::PacketBuffer>();
  auto encoder =
      session::media_encoder_factory(std::make_shared<media::HardwareProbe>())->create_replay_encoder(p, packets);
  ASSERT_TRUE(encoder) << media::describe(encoder.error());
  std::vector<std::uint8_t> picture(64 * 64 * 4, 0x60);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*encoder)->send_frame_buffer(picture, i * 1'000'000));
  ASSERT_TRUE((*encoder)->drain_point()(std::chrono::seconds(30)));
  const auto write = (*encoder)->clip_writer();
  const auto run = packets->run(0, 3'000'000);
  ASSERT_GT(run.video_frames, 0u);

  const auto clip = dir / "Screen 1 2025-03-07 21-05-09.mp4";
  ASSERT_EQ(write(run, [&] { return clip; }), clip);
  auto written = fs::read_file(clip);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->substr(4, 4), "ftyp");

  auto again = write(run, [&] { return clip; });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "File exists (os error 17)");
  EXPECT_EQ(fs::read_file(clip), written);
  int files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1);  // no temporary file left behind
  std::filesystem::remove_all(dir);
}

// A second instance on the same folder publishes under the name this one chose, between
// the choice and the rename: this clip takes the next name, and the other stays whole.
TEST(ClipWrite, TakesTheNextFreeNameWhenTheChosenOneWasTakenMeanwhile) {
  auto dir = std::filesystem::temp_directory_path() / ("pelko-publish-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto chosen = dir / "Screen 1 2025-03-07 21-05-09.mp4";
  const auto next = dir / "Screen 1 2025-03-07 21-05-09 (2).mp4";
  int choices = 0;
  auto published = session::write_then_publish(
      [&] { return ++choices == 1 ? chosen : next; },
      [&](int fd) -> std::expected<void, std::string> {
        EXPECT_TRUE(fs::write_file_atomic(chosen, "other"));  // the other instance wins the name
        if (::write(fd, "mine", 4) != 4) return std::unexpected(std::string("short write"));
        return {};
      });
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(*published, next);
  EXPECT_EQ(fs::read_file(chosen).value_or(""), "other");
  EXPECT_EQ(fs::read_file(next).value_or(""), "mine");
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 2);  // no temporary file left
  std::filesystem::remove_all(dir);
}
