#pragma once
// What the sessions need of an encoder, so tests can count frames with a fake.
//
// Calls on one encoder never overlap: the sessions make them under their handler's lock.
#include "engine/frame.h"
#include "engine/media/encoder_error.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace pelko::session {

using EncoderResult = std::expected<void, engine::VideoEncoderError>;

class SessionEncoder {
 public:
  virtual ~SessionEncoder() = default;
  virtual EncoderResult send_frame(const engine::Frame& frame) = 0;
  virtual EncoderResult send_frame_buffer(std::span<const std::uint8_t> bgra, std::int64_t time_100ns) = 0;
  virtual EncoderResult send_audio_buffer(std::span<const std::uint8_t> pcm) = 0;
  // Completes the MP4; a second call returns the first one's outcome.
  virtual EncoderResult finish() = 0;
  // The in-memory MP4's current size (0 for a file encoder).
  virtual std::uint64_t stream_size() const = 0;
  // Writes the finished in-memory MP4 to `path` (a file encoder has nothing to write).
  virtual std::expected<void, std::string> write_stream(const std::filesystem::path& path) const = 0;
};

struct EncoderParams {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t video_bitrate = 0;
  bool hevc = false;
  bool has_audio = false;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t audio_bitrate = 0;
};

class EncoderFactory {
 public:
  virtual ~EncoderFactory() = default;
  virtual std::expected<std::unique_ptr<SessionEncoder>, engine::VideoEncoderError> create_memory_encoder(
      const EncoderParams& params) = 0;
  virtual std::expected<std::unique_ptr<SessionEncoder>, engine::VideoEncoderError> create_file_encoder(
      const EncoderParams& params, const std::filesystem::path& path) = 0;
};

// The real encoders of the media engine.
std::shared_ptr<EncoderFactory> media_encoder_factory();

// Clocks the sessions read; tests move them by hand.
class SessionClock {
 public:
  virtual ~SessionClock() = default;
  virtual std::int64_t monotonic_100ns() = 0;
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  virtual std::tm local_now() = 0;
};

std::shared_ptr<SessionClock> system_session_clock();

// Discards an encoder whose video nobody wants, off the calling thread: draining it
// would stall frame delivery or the main thread.
void discard_encoder(std::unique_ptr<SessionEncoder> encoder);

}  // namespace pelko::session
