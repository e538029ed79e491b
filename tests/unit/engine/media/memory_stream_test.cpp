/*
 * Checks a chunked in-memory byte stream through its public calls: writes go to a moving position,
 * seeks move it, and reads fetch bytes by offset or as a whole. Most inputs are counting patterns,
 * so a misplaced byte shows up as a wrong value.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "engine/media/memory_stream.h"

namespace pelko::media {
namespace {

// Byte i holds start + i modulo 256, because the counter is itself a std::uint8_t: with start 7,
// index 249 wraps to 0.
std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t start = 0) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(MemoryStream, WritesAcrossChunkBoundariesReadBackInOrder) {
  MemoryStream stream;
  const auto bytes = counting(MemoryStream::kChunkSize * 2 + 123, 7);
  // The second write has to carry on at offset 100, and the whole input ends 123 bytes into the
  // third chunk.
  stream.write(std::span(bytes).first(100));
  stream.write(std::span(bytes).subspan(100));
  ASSERT_EQ(stream.size(), bytes.size());
  EXPECT_EQ(stream.position(), bytes.size());

  const std::string all = stream.read_all();
  EXPECT_TRUE(std::equal(all.begin(), all.end(), bytes.begin(), bytes.end(),
                         [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));

  std::vector<std::uint8_t> window(10);
  const std::uint64_t at = MemoryStream::kChunkSize - 4;  // straddles the first boundary
  ASSERT_EQ(stream.read_at(at, window), 10u);
  EXPECT_TRUE(std::equal(window.begin(), window.end(), bytes.begin() + at));
  EXPECT_EQ(stream.read_at(bytes.size() - 3, window), 3u) << "a read near the end is short";
  EXPECT_EQ(stream.read_at(bytes.size() + 5, window), 0u);

  std::size_t visited = 0;
  // The spans must add up to the stream's size, so unused room in the last chunk may not be handed
  // out.
  stream.for_each_chunk([&](std::span<const std::uint8_t> chunk) { visited += chunk.size(); });
  EXPECT_EQ(visited, bytes.size());
}

// The muxer writes a placeholder size, goes on, then seeks back to patch it.
TEST(MemoryStream, SeekBackOverwritesInPlaceWithoutGrowing) {
  MemoryStream stream;
  const auto body = counting(64);
  stream.write(body);
  ASSERT_EQ(stream.seek(8, MemoryStream::Whence::Set).value(), 8u);
  const std::vector<std::uint8_t> patch{0xAA, 0xBB};
  stream.write(patch);
  EXPECT_EQ(stream.size(), 64u);
  EXPECT_EQ(stream.position(), 10u);
  EXPECT_EQ(stream.seek(-2, MemoryStream::Whence::Current).value(), 8u);
  EXPECT_EQ(stream.seek(0, MemoryStream::Whence::End).value(), 64u);
  const std::string all = stream.read_all();
  // Index i held value i before the patch, so an intact 7 and 10 show that the two-byte write
  // stayed within 8 and 9.
  EXPECT_EQ(static_cast<std::uint8_t>(all[7]), 7);
  EXPECT_EQ(static_cast<std::uint8_t>(all[8]), 0xAA);
  EXPECT_EQ(static_cast<std::uint8_t>(all[9]), 0xBB);
  EXPECT_EQ(static_cast<std::uint8_t>(all[10]), 10);
}

TEST(MemoryStream, GapLeftBySeekingPastTheEndReadsAsZeros) {
  MemoryStream stream;
  stream.write(counting(4, 1));
  ASSERT_TRUE(stream.seek(MemoryStream::kChunkSize + 10, MemoryStream::Whence::Set));
  stream.write(counting(2, 50));
  EXPECT_EQ(stream.size(), MemoryStream::kChunkSize + 12);
  // The 0xFF fill proves that read_at itself delivers the zeros: the window covers four gap bytes,
  // then the two written at kChunkSize + 10.
  std::vector<std::uint8_t> gap(6, 0xFF);
  ASSERT_EQ(stream.read_at(MemoryStream::kChunkSize + 6, gap), 6u);
  EXPECT_EQ(gap, (std::vector<std::uint8_t>{0, 0, 0, 0, 50, 51}));
}

TEST(MemoryStream, SeekBeforeTheStartIsRefusedAndKeepsThePosition) {
  MemoryStream stream;
  stream.write(counting(16));
  EXPECT_FALSE(stream.seek(-1, MemoryStream::Whence::Set));
  // With 16 bytes stored, 16 - 17 = -1 is the nearest refused target from the end.
  EXPECT_FALSE(stream.seek(-17, MemoryStream::Whence::End));
  EXPECT_EQ(stream.position(), 16u);
}

TEST(MemoryStream, EmptyStreamHasNothingToRead) {
  MemoryStream stream;
  EXPECT_EQ(stream.size(), 0u);
  EXPECT_EQ(stream.read_all(), "");
  std::vector<std::uint8_t> out(4);
  EXPECT_EQ(stream.read_at(0, out), 0u);
}

}  // namespace
}  // namespace pelko::media
