#pragma once
// The one step that brings a captured frame to the session encoder's size.
#include "engine/capture/frame_handler.h"
#include "engine/media/frame_scaler.h"
#include "features/session/session_encoder.h"

#include <cstdint>
#include <expected>
#include <optional>

namespace pelko::session {

// Sends `frame` to `input` at `width`×`height`: as it is when it has that size, else
// scaled by `scaler`, which is made here (and remade when the frame's size changes).
// The scaler's and the encoder's errors are the handler's.
std::expected<void, capture::HandlerError> send_fitted_frame(MediaInput& input,
                                                             std::optional<media::FrameScaler>& scaler,
                                                             const engine::Frame& frame, std::uint32_t width,
                                                             std::uint32_t height);

}  // namespace pelko::session
