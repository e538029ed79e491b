#include "engine/media/frame_image.h"

#include <array>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <turbojpeg.h>

#include "base/fs.h"

namespace pelko::media {

namespace {

constexpr int kQuality = 90;
// A preview is looked at small and for a moment; its size matters more than its detail.
constexpr int kPreviewQuality = 85;

struct TurboHandle {
  tjhandle handle;
  explicit TurboHandle(tjhandle h = tjInitCompress()) : handle(h) {}
  TurboHandle(const TurboHandle&) = delete;
  TurboHandle& operator=(const TurboHandle&) = delete;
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
    return std::unexpected(FrameImageError{FrameImageError::Kind::Jpeg, tjGetErrorStr2(nullptr)});
  }
  // Straight from the frame's rows: the stride skips any padding at their ends.
  const int stride = frame.stride > 0 ? frame.stride : frame.width * 4;
  TurboBuffer jpeg;
  unsigned long size = 0;
  if (tjCompress2(compressor.handle, frame.data, frame.width, stride, frame.height, TJPF_BGRX, &jpeg.bytes, &size,
                  TJSAMP_420, kQuality, TJFLAG_FASTDCT) != 0) {
    return std::unexpected(FrameImageError{FrameImageError::Kind::Jpeg, tjGetErrorStr2(compressor.handle)});
  }
  return std::string(reinterpret_cast<const char*>(jpeg.bytes), size);
}

std::expected<PreviewImage, FrameImageError> jpeg_preview(std::string_view jpeg, int width, int height) {
  const auto fail = [](tjhandle h) {
    return std::unexpected(FrameImageError{FrameImageError::Kind::Jpeg, tjGetErrorStr2(h)});
  };
  TurboHandle decompressor(tjInitDecompress());
  if (decompressor.handle == nullptr) return fail(nullptr);
  const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
  int full_width = 0, full_height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(decompressor.handle, bytes, jpeg.size(), &full_width, &full_height, &subsampling,
                          &colorspace) != 0)
    return fail(decompressor.handle);

  // Smallest first: the first scale whose picture covers the box.
  constexpr std::array<tjscalingfactor, 3> kScales{{{1, 8}, {1, 4}, {1, 2}}};
  const tjscalingfactor* chosen = nullptr;
  for (const auto& scale : kScales) {
    if (TJSCALED(full_width, scale) >= width && TJSCALED(full_height, scale) >= height) {
      chosen = &scale;
      break;
    }
  }
  if (chosen == nullptr) return PreviewImage{std::string(jpeg), full_width, full_height};

  const tjscalingfactor scale = *chosen;
  const int out_width = TJSCALED(full_width, scale), out_height = TJSCALED(full_height, scale);
  std::vector<unsigned char> pixels(static_cast<std::size_t>(out_width) * out_height * 3);
  // The decoder picks the DCT scale from the asked size.
  if (tjDecompress2(decompressor.handle, bytes, jpeg.size(), pixels.data(), out_width, 0, out_height, TJPF_RGB,
                    TJFLAG_FASTDCT) != 0)
    return fail(decompressor.handle);

  TurboHandle compressor;
  if (compressor.handle == nullptr) return fail(nullptr);
  TurboBuffer out;
  unsigned long size = 0;
  if (tjCompress2(compressor.handle, pixels.data(), out_width, 0, out_height, TJPF_RGB, &out.bytes, &size, TJSAMP_420,
                  kPreviewQuality, TJFLAG_FASTDCT) != 0)
    return fail(compressor.handle);
  return PreviewImage{std::string(reinterpret_cast<const char*>(out.bytes), size), out_width, out_height};
}

std::expected<void, FrameImageError> save_frame_image(const engine::Frame& frame, const std::filesystem::path& path) {
  auto jpeg = encode_frame_image(frame);
  if (!jpeg) return std::unexpected(std::move(jpeg.error()));
  if (auto written = fs::write_file_atomic(path, *jpeg); !written)
    return std::unexpected(FrameImageError{FrameImageError::Kind::FileError, written.error()});
  return {};
}

}  // namespace pelko::media
