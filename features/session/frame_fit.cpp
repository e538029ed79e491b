/*
 * Frames that already have the encoder's size go straight to it; any other goes through a scaler
 * that the caller keeps between calls, and a failure at any step returns at once as a
 * HandlerError.
 */
#include "features/session/frame_fit.h"

#include "features/session/replay_handler.h"

namespace pelko::session {

using capture::HandlerError;

std::expected<void, HandlerError> send_fitted_frame(MediaInput& input, std::optional<media::FrameScaler>& scaler,
                                                    const engine::Frame& frame, std::uint32_t width,
                                                    std::uint32_t height) {
  const auto frame_width = static_cast<std::uint32_t>(frame.width);
  const auto frame_height = static_cast<std::uint32_t>(frame.height);
  if (frame_width == width && frame_height == height) {
    if (auto r = input.send_frame(frame); !r) return std::unexpected(HandlerError::encoder(r.error()));
    return {};
  }
  // The input size comes from each frame, so a target resized in mid-session gets a new scaler
  // here.
  if (!scaler || scaler->input_width != frame_width || scaler->input_height != frame_height ||
      scaler->output_width != width || scaler->output_height != height) {
    auto made = media::create_frame_scaler(frame, width, height);
    if (!made) return std::unexpected(HandlerError::text(made.error()));
    // Replaced only after creation succeeded; a failure leaves the old scaler, and the next frame
    // tries again.
    scaler = std::move(*made);
  }
  auto scaled = media::scale_frame(*scaler, frame);
  if (!scaled) return std::unexpected(HandlerError::text(scaled.error()));
  if (auto r = input.send_frame_buffer(*scaled, frame.system_relative_time); !r)
    return std::unexpected(HandlerError::encoder(r.error()));
  return {};
}

}  // namespace pelko::session
