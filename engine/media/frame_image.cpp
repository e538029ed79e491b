/*
 * Compresses a captured frame to JPEG in memory with libjpeg-turbo and, on request, writes the
 * bytes to disk. Saving runs the encoder first and touches the path only once it has succeeded, so
 * a frame that cannot be encoded leaves an existing file as it was.
 */
#include "engine/media/frame_image.h"

#include <memory>
#include <string_view>
#include <utility>

#include <turbojpeg.h>

#include "base/fs.h"

namespace pelko::media {

namespace {

constexpr int kQuality = 90;

// Frees the compressor on each return path. Do not copy it or TurboBuffer: both copies would
// release the same pointer.
struct TurboHandle {
  tjhandle handle = tjInitCompress();
  ~TurboHandle() {
    if (handle != nullptr) tjDestroy(handle);
  }
};

struct TurboBuffer {
  unsigned char* bytes = nullptr;
  ~TurboBuffer() { tjFree(bytes); }
};

}  // namespace

std::expected<std::string, FrameImageError> encode_frame_image(const engine::Frame& frame) {
  if (frame.format != engine::ColorFormat::Bgra8) {
    return std::unexpected(
        FrameImageError{FrameImageError::Kind::UnsupportedColorFormat, "unsupported frame color format"});
  }
  if (frame.data == nullptr || frame.width <= 0 || frame.height <= 0) {
    return std::unexpected(FrameImageError{FrameImageError::Kind::Jpeg, "the frame holds no picture"});
  }
  TurboHandle compressor;
  if (compressor.handle == nullptr) {
    // There is no handle to ask, so null requests the library's general error text.
    return std::unexpected(FrameImageError{FrameImageError::Kind::Jpeg, tjGetErrorStr2(nullptr)});
  }
  // Straight from the frame's rows: the stride skips any padding at their ends.
  const int stride = frame.stride > 0 ? frame.stride : frame.width * 4;
  // Starts as null so that tjCompress2 allocates the output itself; such memory must go back
  // through tjFree.
  TurboBuffer jpeg;
  unsigned long size = 0;
  // TJPF_BGRX makes the compressor ignore each pixel's fourth byte, which holds no meaningful
  // alpha.
  if (tjCompress2(compressor.handle, frame.data, frame.width, stride, frame.height, TJPF_BGRX, &jpeg.bytes, &size,
                  TJSAMP_420, kQuality, TJFLAG_FASTDCT) != 0) {
    return std::unexpected(FrameImageError{FrameImageError::Kind::Jpeg, tjGetErrorStr2(compressor.handle)});
  }
  // Copies the bytes out before `jpeg` frees its buffer.
  return std::string(reinterpret_cast<const char*>(jpeg.bytes), size);
}

std::expected<void, FrameImageError> save_frame_image(const engine::Frame& frame, const std::filesystem::path& path) {
  auto jpeg = encode_frame_image(frame);
  if (!jpeg) return std::unexpected(std::move(jpeg.error()));
  if (auto written = fs::write_file_atomic(path, *jpeg); !written)
    return std::unexpected(FrameImageError{FrameImageError::Kind::FileError, written.error()});
  return {};
}

}  // namespace pelko::media
