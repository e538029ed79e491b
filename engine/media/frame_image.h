#pragma once
// One captured frame as a JPEG file, at the size it was captured (thumbnails).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "engine/frame.h"

namespace pelko::media {

struct FrameImageError {
  enum class Kind : std::uint8_t {
    UnsupportedColorFormat,
    Jpeg,       // libjpeg-turbo failed
    FileError,  // the file could not be written
  };
  Kind kind = Kind::Jpeg;
  std::string message;
};

// The frame as the bytes of a JPEG file, at the size it was captured. Runs on the
// calling thread.
std::expected<std::string, FrameImageError> encode_frame_image(const engine::Frame& frame);

// Writes the frame as a JPEG at `path`, replacing a file already there; the file
// is written under a temporary name and renamed, so it is never half-written.
// Runs on the calling thread.
std::expected<void, FrameImageError> save_frame_image(const engine::Frame& frame, const std::filesystem::path& path);

}  // namespace pelko::media
