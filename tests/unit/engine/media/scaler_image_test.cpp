/*
 * Runs synthetic two-colour pictures through the frame scaler and the JPEG writer and checks
 * sizes, row order and colours at chosen pixels. Red above blue makes a flipped picture or swapped
 * channels visible. Scaled bytes are inspected directly, while the saved image is read back from
 * disk and decoded with TurboJPEG. Failure cases cover a wrong input size, a zero output size and
 * a missing folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <turbojpeg.h>

#include "engine/media/frame_image.h"
#include "engine/media/frame_scaler.h"
#include "support.h"

namespace pelko::media {
namespace {

using media_test::Bgra;

// Fields run blue, green, red, so the 255 in third place is what makes this red.
constexpr Bgra kRed{0, 0, 255};
constexpr Bgra kBlue{255, 0, 0};

// The frame gets a pointer to the picture's bytes, so the picture has to outlive each use of the
// frame.
engine::Frame frame_of(const media_test::Picture& p) {
  return engine::Frame{p.bytes.data(), p.width, p.height, p.stride, 0, engine::ColorFormat::Bgra8};
}

TEST(FrameScaler, ProducesExactlyTheAskedSizeTopRowFirst) {
  struct Case {
    int in_w, in_h, stride;
    std::uint32_t out_w, out_h;
  };
  // A stride of 0 makes two_band_picture pack its rows at width * 4; the second case has 7936
  // bytes per row, of which 7680 are pixels.
  const Case cases[] = {
      {1920, 1080, 0, 1280, 720},
      {1920, 1080, 1920 * 4 + 256, 641, 361},  // padded rows in, odd size out
      {320, 200, 0, 640, 400},                 // enlarging
  };
  for (const Case& c : cases) {
    const auto picture = media_test::two_band_picture(c.in_w, c.in_h, kRed, kBlue, c.stride);
    auto scaler = create_frame_scaler(frame_of(picture), c.out_w, c.out_h);
    ASSERT_TRUE(scaler) << scaler.error();
    EXPECT_EQ(scaler->input_width, static_cast<std::uint32_t>(c.in_w));
    auto bytes = scale_frame(*scaler, frame_of(picture));
    ASSERT_TRUE(bytes) << bytes.error();
    // The output carries no row padding: 641 x 361 gives exactly 641 * 361 * 4 = 925604 bytes.
    ASSERT_EQ(bytes->size(), std::size_t{c.out_w} * c.out_h * 4);
    const std::uint8_t* first = bytes->data();
    const std::uint8_t* last = bytes->data() + (std::size_t{c.out_h} - 1) * c.out_w * 4 + (c.out_w - 1) * 4;
    // The first and last pixels lie far from the colour seam, so blending there cannot reach them;
    // the margin of 5 allows for rounding.
    EXPECT_GE(first[2], 250) << "first row is the red top";
    EXPECT_LE(first[0], 5);
    EXPECT_GE(last[0], 250) << "last row is the blue bottom";
    EXPECT_LE(last[2], 5);
  }
}

TEST(FrameScaler, ReusesItsBufferAndRefusesFramesOfAnotherSize) {
  const auto red = media_test::two_band_picture(64, 64, kRed, kRed);
  const auto blue = media_test::two_band_picture(64, 64, kBlue, kBlue);
  auto scaler = create_frame_scaler(frame_of(red), 32, 32);
  ASSERT_TRUE(scaler);
  auto a = scale_frame(*scaler, frame_of(red));
  auto b = scale_frame(*scaler, frame_of(blue));
  ASSERT_TRUE(a && b);
  // Both results point at the same storage, so a caller must finish with one frame's bytes before
  // scaling the next.
  EXPECT_EQ(a->data(), b->data());
  EXPECT_EQ((*b)[0], 255) << "overwritten by the second frame";

  // One extra column is enough for a refusal, because the scaler is bound to the input size it was
  // created with.
  const auto other = media_test::two_band_picture(65, 64, kRed, kRed);
  EXPECT_FALSE(scale_frame(*scaler, frame_of(other)));
  EXPECT_FALSE(create_frame_scaler(frame_of(red), 0, 32));
}

struct DecodedJpeg {
  int width = 0, height = 0;
  std::vector<std::uint8_t> bgr;
};

// Reads the header first, since the pixel buffer is sized from its width and height at 3 bytes per
// pixel. A file that cannot be opened yields no bytes and fails at that step. The handle is
// destroyed on every path out.
std::optional<DecodedJpeg> decode_jpeg(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
  tjhandle handle = tjInitDecompress();
  DecodedJpeg d;
  int sub = 0, space = 0;
  if (tjDecompressHeader3(handle, bytes.data(), bytes.size(), &d.width, &d.height, &sub, &space) != 0) {
    tjDestroy(handle);
    return std::nullopt;
  }
  d.bgr.resize(static_cast<std::size_t>(d.width) * d.height * 3);
  // The pitch of 0 tells TurboJPEG that rows are packed, which the index arithmetic in the test
  // below relies on.
  const int r = tjDecompress2(handle, bytes.data(), bytes.size(), d.bgr.data(), d.width, 0, d.height, TJPF_BGR, 0);
  tjDestroy(handle);
  if (r != 0) return std::nullopt;
  return d;
}

TEST(SaveFrameImage, WritesADecodableJpegOfTheCapturedSizeReplacingAnOldFile) {
  media_test::TempDir dir;
  const auto path = dir.path() / "thumb.jpg";
  // These three bytes are no JPEG, so a successful decode later proves the old content was
  // replaced.
  std::ofstream(path) << "old";
  const auto picture = media_test::two_band_picture(333, 200, kRed, kBlue, 333 * 4 + 12);
  auto saved = save_frame_image(frame_of(picture), path);
  ASSERT_TRUE(saved) << saved.error().message;
  auto decoded = decode_jpeg(path);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 333);
  EXPECT_EQ(decoded->height, 200);
  // Rows 10 and 190 are well away from the seam at row 100. The limits are loose because JPEG is
  // lossy.
  const std::uint8_t* top = decoded->bgr.data() + (10 * 333 + 100) * 3;
  const std::uint8_t* bottom = decoded->bgr.data() + (190 * 333 + 100) * 3;
  EXPECT_GT(top[2], 200);
  EXPECT_LT(top[0], 60);
  EXPECT_GT(bottom[0], 200);
  EXPECT_LT(bottom[2], 60);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
}

TEST(SaveFrameImage, MissingFolderIsAFileErrorAndWritesNothing) {
  media_test::TempDir dir;
  const auto picture = media_test::two_band_picture(16, 16, kRed, kBlue);
  auto saved = save_frame_image(frame_of(picture), dir.path() / "missing" / "thumb.jpg");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, FrameImageError::Kind::FileError);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace pelko::media
