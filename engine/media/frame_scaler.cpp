/*
 * Stretches frames to a fixed output size with libyuv. create_frame_scaler checks the sizes and
 * allocates the output buffer once; scale_frame then overwrites that buffer for each frame and
 * returns a view of it. The sizes stored in the scaler and the buffer's length must stay in step,
 * because scaling trusts them and does not check again.
 */
#include "engine/media/frame_scaler.h"

#include <fmt/format.h>
#include <libyuv.h>

namespace pelko::media {

namespace {

// libyuv takes int sizes; keep well inside them.
constexpr std::uint32_t kMaxSide = 16384;

}  // namespace

std::expected<FrameScaler, std::string> create_frame_scaler(const engine::Frame& frame, std::uint32_t output_width,
                                                            std::uint32_t output_height) {
  if (frame.width <= 0 || frame.height <= 0) {
    return std::unexpected(fmt::format("could not set up scaling: the frame is {}x{}", frame.width, frame.height));
  }
  // The limit is inclusive: a side of 16384 passes and 16385 is refused.
  if (output_width == 0 || output_height == 0 || output_width > kMaxSide || output_height > kMaxSide) {
    return std::unexpected(fmt::format("could not allocate the scaled frame: {}x{}", output_width, output_height));
  }
  FrameScaler scaler;
  scaler.input_width = static_cast<std::uint32_t>(frame.width);
  scaler.input_height = static_cast<std::uint32_t>(frame.height);
  scaler.output_width = output_width;
  scaler.output_height = output_height;
  // Widened to size_t before multiplying. An output of 1920x1080 takes 8294400 bytes.
  scaler.frame_bytes.assign(std::size_t{output_width} * output_height * 4, 0);
  return scaler;
}

std::expected<std::span<const std::uint8_t>, std::string> scale_frame(FrameScaler& scaler, const engine::Frame& frame) {
  // A negative width or height becomes a number above any positive int when cast, so it cannot
  // equal the stored size and is refused here too.
  if (frame.data == nullptr || static_cast<std::uint32_t>(frame.width) != scaler.input_width ||
      static_cast<std::uint32_t>(frame.height) != scaler.input_height) {
    return std::unexpected(fmt::format("could not read the frame for scaling: {}x{} is not the scaler's {}x{}",
                                       frame.width, frame.height, scaler.input_width, scaler.input_height));
  }
  // A stride of zero or less is taken to mean packed rows: a width of 1920 gives 7680 bytes.
  const int stride = frame.stride > 0 ? frame.stride : frame.width * 4;
  const int out_width = static_cast<int>(scaler.output_width);
  const int out_height = static_cast<int>(scaler.output_height);
  // Box filtering averages every source pixel when shrinking (no aliasing of
  // thin text); libyuv falls back to bilinear when enlarging.
  const int r = libyuv::ARGBScale(frame.data, stride, frame.width, frame.height, scaler.frame_bytes.data(),
                                  out_width * 4, out_width, out_height, libyuv::kFilterBox);
  if (r != 0) return std::unexpected(fmt::format("scaling failed: libyuv error {}", r));
  return std::span<const std::uint8_t>(scaler.frame_bytes);
}

}  // namespace pelko::media
