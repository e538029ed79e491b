// BGRA -> YUV 4:2:0 for the encoders, with libyuv (BT.601 limited range).
#include <algorithm>
#include <cstring>

#include <libyuv.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "engine/media/libav/transcode.h"

namespace pelko::media::detail {

namespace {

// In limited range luma runs from 16 for black to 235 for white, so zeroed memory would not be a
// valid black; chroma 128 means no colour difference.
constexpr std::uint8_t kBlackLuma = 16;
constexpr std::uint8_t kNeutralChroma = 128;

void fill_black(AVFrame& picture) {
  const int chroma_rows = picture.height / 2;
  for (int y = 0; y < picture.height; ++y) {
    // Rows are filled one by one because linesize can exceed the width: 1080 pixels aligned to 32
    // take 1088 bytes.
    std::memset(picture.data[0] + y * picture.linesize[0], kBlackLuma, picture.width);
  }
  if (picture.format == AV_PIX_FMT_NV12) {
    for (int y = 0; y < chroma_rows; ++y) {
      // NV12 interleaves U and V at half width each, so a chroma row is again `width` bytes.
      std::memset(picture.data[1] + y * picture.linesize[1], kNeutralChroma, picture.width);
    }
    return;
  }
  for (int plane = 1; plane <= 2; ++plane) {
    for (int y = 0; y < chroma_rows; ++y) {
      std::memset(picture.data[plane] + y * picture.linesize[plane], kNeutralChroma, picture.width / 2);
    }
  }
}

// The coded size is even; an odd picture's extra luma column and row repeat
// the edge (the chroma planes already cover them).
void repeat_edges(AVFrame& picture, int width, int height) {
  std::uint8_t* luma = picture.data[0];
  const int stride = picture.linesize[0];
  if (picture.width > width && width > 0) {
    for (int y = 0; y < height; ++y) {
      std::uint8_t* row = luma + y * stride;
      std::memset(row + width, row[width - 1], picture.width - width);
    }
  }
  if (height > 0) {
    for (int y = height; y < picture.height; ++y) {
      // Runs after the column loop and copies the full coded width, so the corner pixel is filled
      // too.
      std::memcpy(luma + y * stride, luma + (height - 1) * stride, picture.width);
    }
  }
}

}  // namespace

void convert_bgra(const std::uint8_t* bgra, int stride, int source_width, int source_height, AVFrame& picture,
                  int width, int height) {
  const int region_width = std::min(source_width, width);
  const int region_height = std::min(source_height, height);
  // Picture buffers are reused, so whatever the source leaves uncovered would show an earlier
  // picture. A 1280x720 source in 1920x1080 blackens everything first, then overwrites the top
  // left; a larger source is cropped and skips the fill.
  if (region_width != width || region_height != height || bgra == nullptr) fill_black(picture);
  // A negative height must not reach libyuv, which would take it as a request to flip the picture.
  if (region_width > 0 && region_height > 0 && bgra != nullptr) {
    // libyuv's "ARGB" is B, G, R, A in memory: our BGRA.
    if (picture.format == AV_PIX_FMT_NV12) {
      libyuv::ARGBToNV12(bgra, stride, picture.data[0], picture.linesize[0], picture.data[1], picture.linesize[1],
                         region_width, region_height);
    } else {
      libyuv::ARGBToI420(bgra, stride, picture.data[0], picture.linesize[0], picture.data[1], picture.linesize[1],
                         picture.data[2], picture.linesize[2], region_width, region_height);
    }
  }
  repeat_edges(picture, width, height);
}

}  // namespace pelko::media::detail
