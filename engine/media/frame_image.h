#pragma once
// One captured frame as a JPEG file, at the size it was captured (thumbnails), and
// a smaller copy of such a file for showing it small.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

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

struct PreviewImage {
  std::string jpeg;  // the bytes of a JPEG file
  int width = 0;
  int height = 0;
};

// A JPEG file's picture at the smallest of libjpeg-turbo's DCT scales (1/8, 1/4,
// 1/2) that still covers a `width` x `height` box, encoded again; the file's own
// bytes when no smaller scale covers it. Decoding at a DCT scale skips most of the
// work of a full decode. Runs on the calling thread.
std::expected<PreviewImage, FrameImageError> jpeg_preview(std::string_view jpeg, int width, int height);

}  // namespace pelko::media
