#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "base/fs.h"
#include "features/session/session_encoder.h"

using namespace pelko;

TEST(MemoryClipWrite, PublishesTheFinishedMp4WithoutReplacingAFileAlreadyThere) {
  auto dir = std::filesystem::temp_directory_path() / ("pelko-clipwrite-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  session::EncoderParams p;
  p.width = p.height = 64;
  p.fps = 10;
  p.video_bitrate = 1'000'000;
  auto encoder = session::media_encoder_factory(std::make_shared<encoders::HardwareProbe>())->create_memory_encoder(p);
  ASSERT_TRUE(encoder) << encoder.error().display_text();
  std::vector<std::uint8_t> picture(64 * 64 * 4, 0x60);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*encoder)->send_frame_buffer(picture, i * 1'000'000));
  ASSERT_TRUE((*encoder)->finish());

  const auto clip = dir / "Screen 1 2025-03-07 21-05-09.mp4";
  ASSERT_TRUE((*encoder)->write_stream(clip));
  auto written = fs::read_file(clip);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->size(), (*encoder)->stream_size());

  auto again = (*encoder)->write_stream(clip);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "File exists (os error 17)");
  EXPECT_EQ(fs::read_file(clip), written);
  int files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1);  // no temporary file left behind
  std::filesystem::remove_all(dir);
}
