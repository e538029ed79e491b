#pragma once
// Scales captured frames of one size to the session's output size (the whole
// picture stretched, no borders), on the CPU with libyuv's SIMD kernels.
//
// Output layout: BGRA, rows packed (output width * 4 bytes), TOP row first, the
// layout send_frame_buffer takes. One scaler belongs to one session handler and
// is used by one thread at a time.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "engine/frame.h"

namespace pelko::media {

struct FrameScaler {
  std::uint32_t input_width = 0;
  std::uint32_t input_height = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::vector<std::uint8_t> frame_bytes;  // output_width * output_height * 4, reused by every frame
};

// A scaler for frames of `frame`'s size to the output size; sizes are produced
// exactly as asked (odd ones too). Errors: a zero or oversized size.
std::expected<FrameScaler, std::string> create_frame_scaler(const engine::Frame& frame, std::uint32_t output_width,
                                                            std::uint32_t output_height);

// The scaled picture: a view of scaler.frame_bytes, valid until the next call
// on this scaler. A frame of another size than the scaler's input is refused.
std::expected<std::span<const std::uint8_t>, std::string> scale_frame(FrameScaler& scaler, const engine::Frame& frame);

}  // namespace pelko::media
