/*
 * Checks the embedded cue images against fixed formats and sizes, then feeds the WAV reader
 * damaged copies of one of them. The header is first read by hand at fixed offsets and then
 * through read_wav, so an error in the reader cannot hide one in the image. Cue numbers from 4 up
 * give an empty image.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/cues/sounds.h"

using namespace pelko::cues;

namespace {

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  // The top byte is widened before its shift, because as an int a value of 0x80 or more would
  // reach the sign bit.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST(CueSounds, ImagesHaveTheirFormatsAndSizes) {
  struct Case {
    std::uint8_t cue;
    std::uint16_t channels;
    std::uint32_t rate;
    std::size_t sample_bytes;
    std::size_t file_bytes;
    const char* skipped_chunk;
  };
  const Case cases[] = {
      {0, 2, 48000, 249856, 249934, "LIST"},
      {1, 2, 44100, 163364, 163502, "LIST"},
      {2, 1, 44100, 38676, 42772, "PAD "},
      {3, 2, 44100, 251372, 251512, "LIST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.cue));
    auto image = cue_wav(c.cue);
    ASSERT_EQ(image.size(), c.file_bytes);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data()), 4), "RIFF");
    // The RIFF size leaves out its own 8-byte header: 249934 bytes store 249926.
    EXPECT_EQ(le32(image, 4), c.file_bytes - 8);
    // "fmt " of 16 bytes, then the chunk a player skips, then "data".
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data()) + 12, 4), "fmt ");
    EXPECT_EQ(le32(image, 16), 16u);
    // 12 bytes of RIFF header, 8 of chunk header and 16 of format put the next chunk at 36.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data()) + 36, 4), c.skipped_chunk);

    auto pcm = read_wav(image);
    ASSERT_TRUE(pcm) << pcm.error();
    EXPECT_EQ(pcm->format_tag, 1);
    EXPECT_EQ(pcm->bits_per_sample, 16);
    EXPECT_EQ(pcm->channels, c.channels);
    EXPECT_EQ(pcm->sample_rate, c.rate);
    EXPECT_EQ(pcm->samples.size(), c.sample_bytes);
    // The samples are a view into the image and reach exactly to its end.
    EXPECT_EQ(pcm->samples.data() + pcm->samples.size(), image.data() + image.size());

    // Audible, but never at full scale, and starting from silence (no click).
    int peak = 0;
    for (std::size_t i = 0; i + 1 < pcm->samples.size(); i += 2)
      peak = std::max(
          peak, std::abs(static_cast<int>(static_cast<std::int16_t>(pcm->samples[i] | pcm->samples[i + 1] << 8))));
    EXPECT_GT(peak, 3000);
    EXPECT_LT(peak, 32000);
    EXPECT_EQ(pcm->samples[0] | pcm->samples[1] << 8, 0);
  }
  EXPECT_TRUE(cue_wav(4).empty());
  EXPECT_TRUE(cue_wav(255).empty());
}

TEST(CueSounds, ReaderRefusesBrokenImages) {
  auto good = cue_wav(2);
  // Cue 2 has 42772 - 38676 = 4096 bytes before its samples, so a cut at 100 falls inside the "PAD
  // " chunk.
  std::vector<std::uint8_t> truncated(good.begin(), good.begin() + 100);
  std::vector<std::uint8_t> not_wave(good.begin(), good.end());
  // Byte 8 begins the "WAVE" tag.
  not_wave[8] = 'X';
  std::vector<std::uint8_t> eight_bit(good.begin(), good.end());
  // Low byte of the bits per sample, 16 in the good image.
  eight_bit[34] = 8;
  struct Case {
    std::vector<std::uint8_t> image;
    const char* error;
  };
  const Case cases[] = {
      {{}, "not a RIFF/WAVE image"},
      {not_wave, "not a RIFF/WAVE image"},
      {truncated, "a chunk runs past the end of the image"},
      {eight_bit, "only 16-bit PCM is supported"},
  };
  for (const auto& c : cases) {
    auto r = read_wav(c.image);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
