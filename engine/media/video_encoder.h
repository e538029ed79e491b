#pragma once
// The video encoder: captured frames and mixed PCM in, one MP4 (H.264 or HEVC
// video, AAC audio) out, in memory (replay segments) or in a file (recordings).
//
// Threads: each encoder runs its own transcode thread, fed through an unbounded
// queue; sends never block on the encoder and may come from any thread, but one
// encoder's operations must not run concurrently (the sessions call them under
// their handler's lock). finish() and the destructor wait for the transcode
// thread to drain what was queued.
//
// Timestamps are 100 ns counts: video relative to the first frame this encoder
// accepted (which gets 0), audio from the count of whole PCM frames queued
// before the block (the first block gets 0).
//
// Pixels: BGRA, top row first, as engine::Frame carries them. An odd size is
// encoded at the next even size, the last column and row repeated.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "engine/frame.h"
#include "engine/media/encoder_error.h"
#include "engine/media/encoder_settings.h"
#include "engine/media/memory_stream.h"

namespace pelko::engine {

namespace detail {
struct EncoderState;
}

class VideoEncoder {
 public:
  using Result = std::expected<void, VideoEncoderError>;

  VideoEncoder(VideoEncoder&&) noexcept;
  VideoEncoder& operator=(VideoEncoder&&) noexcept;
  // Teardown: ends both streams, waits for the transcode thread and drops its
  // outcome. A memory stream still holds a playable MP4 afterwards.
  ~VideoEncoder();

  // Queues a captured frame. A frame of another size than the encoder's is
  // placed at the top-left of a black picture of the encoder's size (cropped
  // where it is larger). VideoDisabled when video is disabled.
  Result send_frame(const Frame& frame);
  // Queues one BGRA picture of exactly width() x height(), rows packed
  // (width() * 4 bytes each), top row first; `time_100ns` is its capture time on
  // the frame clock. The bytes are copied: the caller may reuse them at once.
  Result send_frame_buffer(std::span<const std::uint8_t> bgra, std::int64_t time_100ns);
  // Queues interleaved signed 16-bit little-endian PCM at the encoder's rate and
  // channel count. AudioDisabled (and nothing queued) on an encoder without audio.
  // Trailing bytes short of a whole PCM frame are not counted and not encoded.
  Result send_audio_buffer(std::span<const std::uint8_t> pcm);

  // Ends both streams and waits until the MP4 is complete. Once the transcode
  // has failed, every later send and finish report that failure. A second
  // finish returns the first one's outcome.
  Result finish();

  std::uint32_t width() const;
  std::uint32_t height() const;
  bool audio_disabled() const;
  bool video_disabled() const;
  // The libavcodec encoder in use ("libx264", "h264_vaapi", ...).
  std::string_view codec_name() const;
  // PCM frames queued so far (saturating).
  std::uint64_t audio_samples_sent() const;

  explicit VideoEncoder(std::unique_ptr<detail::EncoderState> state);

 private:
  std::unique_ptr<detail::EncoderState> state_;
};

// One replay segment: its encoder, the monotonic instant (100 ns) at which it
// was ready, and the stream that holds the complete MP4 once the encoder has
// finished. The stream is shared so that it outlives the encoder.
struct ReplaySegment {
  VideoEncoder encoder;
  std::int64_t started_at = 0;
  std::shared_ptr<MemoryStream> stream;
};

// Refuses settings that cannot be encoded (a zero size, frame rate or bitrate,
// a zero sample rate or channel count with audio enabled, a subtype other than
// H264/HEVC/AAC) with WindowsError; a codec or muxer that cannot be opened gives
// WindowsError with the library's message.
std::expected<ReplaySegment, VideoEncoderError> create_memory_encoder(const VideoEncoderSettings& video,
                                                                      const AudioEncoderSettings& audio);

// The file form: the MP4 is written at `path` as it is encoded, in fragments, so
// that after a hard kill all but the last couple of seconds play; finish() makes
// it a plain MP4 under the same name (synced to the disk). An existing file at the path is never replaced:
// IoError ("I/O error: File exists (os error 17)").
std::expected<VideoEncoder, VideoEncoderError> create_file_encoder(const VideoEncoderSettings& video,
                                                                   const AudioEncoderSettings& audio,
                                                                   const std::filesystem::path& path);

// The same as encoder.finish(), taking the encoder over.
VideoEncoder::Result finish_encoder(VideoEncoder&& encoder);

// total + the stream's size in bytes; a missing stream adds nothing.
std::uint64_t add_stream_size(std::uint64_t total, const std::shared_ptr<MemoryStream>& stream);

}  // namespace pelko::engine
