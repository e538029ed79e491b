#pragma once
// The video encoder: captured frames and mixed PCM in; out, the coded packets (the
// replay buffer, muxed into an MP4 per clip) or one MP4 (H.264 or HEVC video, AAC
// audio) in a file (recordings).
//
// Threads: each encoder runs its own transcode thread, fed through a queue that
// holds a few pictures (as many as 32 MiB hold, at least 4, at most one second of
// them); a picture sent while it is full is dropped and counted (frames_dropped).
// Sound queues up to two seconds of PCM; a block sent while that is full is dropped
// and encoded as as much silence, so the sound after it keeps its time. The packet form's software H.264 encoder, when it stays
// behind, moves to a faster preset step by step, and back once it has room (each
// change is logged).
// Sends never block on the encoder and may come from any thread, but one
// encoder's operations must not run concurrently (the sessions call them under
// their handler's lock). finish() and the destructor wait for the transcode
// thread to drain what was queued, so never more than those pictures.
//
// Timestamps are 100 ns counts: video relative to the first frame this encoder
// accepted (which gets 0), audio from the count of whole PCM frames queued
// before the block (the first block gets 0).
//
// Pixels: BGRA, top row first, as engine::Frame carries them. An odd size is
// encoded at the next even size, the last column and row repeated.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "engine/frame.h"
#include "engine/media/encoder_error.h"
#include "engine/media/encoder_settings.h"
#include "engine/media/memory_stream.h"

namespace pelko::media {

namespace detail {
struct EncoderState;
}

// One coded packet of a packet encoder. Times are 100 ns on the encoder's clocks
// (see above): video from the first frame, audio from the first PCM frame.
struct EncodedPacket {
  bool video = true;
  bool key = false;
  std::int64_t pts = 0;
  std::int64_t dts = 0;
  std::int64_t duration = 0;
  std::vector<std::uint8_t> data;
};
using PacketRef = std::shared_ptr<const EncodedPacket>;
// Called on the transcode thread for every packet, in coded order; the packet is
// the sink's to keep (and to restamp before it shares it).
using PacketSink = std::function<void(std::shared_ptr<EncodedPacket>)>;

// What a muxer needs of a packet encoder's streams (codec parameters, rates).
struct StreamHeader;

class VideoEncoder {
 public:
  using Result = std::expected<void, VideoEncoderError>;

  VideoEncoder(VideoEncoder&&) noexcept;
  VideoEncoder& operator=(VideoEncoder&&) noexcept;
  // Teardown: ends both streams, waits for the transcode thread and drops its
  // outcome.
  ~VideoEncoder();

  // Queues a captured frame. A frame of another size than the encoder's is
  // placed at the top-left of a black picture of the encoder's size (cropped
  // where it is larger). VideoDisabled when video is disabled.
  Result send_frame(const engine::Frame& frame);
  // Queues one BGRA picture of exactly width() x height(), rows packed
  // (width() * 4 bytes each), top row first; `time_100ns` is its capture time on
  // the frame clock. The bytes are copied: the caller may reuse them at once.
  Result send_frame_buffer(std::span<const std::uint8_t> bgra, std::int64_t time_100ns);
  // Queues interleaved signed 16-bit little-endian PCM at the encoder's rate and
  // channel count. AudioDisabled (and nothing queued) on an encoder without audio.
  // Trailing bytes short of a whole PCM frame are not counted and not encoded.
  Result send_audio_buffer(std::span<const std::uint8_t> pcm);
  // Queues the last picture sent again, stamped `time_100ns`, so that a still
  // screen still makes video (a key frame at a segment start, the end of a file).
  // Nothing is queued before the first picture.
  Result repeat_last_frame(std::int64_t time_100ns);
  // The next picture queued (sent or repeated) is coded as a key frame; the
  // request carries over a picture that is dropped. The transcode's failure, if any.
  Result request_key_frame();
  // Pictures dropped because the queue was full.
  std::uint64_t frames_dropped() const;
  // The last picture sent, as packed BGRA of width() x height() (empty before the first).
  std::vector<std::uint8_t> last_picture_bgra() const;
  // A wait, callable from any thread and after the encoder is gone, that returns
  // true once everything queued before this call has been transcoded, false when
  // `timeout` passed first.
  std::function<bool(std::chrono::milliseconds timeout)> drain_point() const;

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

// The packet form: nothing is muxed; every coded packet goes to `sink`, and the
// header describes the streams for write_packets_mp4. Refuses settings that cannot be
// encoded (a zero size, frame rate or bitrate, a zero sample rate or channel count with
// audio enabled) with InvalidSettings; a codec that cannot be opened gives Libav with the
// library's message.
struct PacketEncoder {
  VideoEncoder encoder;
  std::shared_ptr<const StreamHeader> header;
};
std::expected<PacketEncoder, VideoEncoderError> create_packet_encoder(const VideoEncoderSettings& video,
                                                                      const AudioEncoderSettings& audio,
                                                                      PacketSink sink);

// Muxes packets of a packet encoder into one MP4 in `out`: the video packets (the
// first a key frame at `start`) and audio packets, both rebased so that `start` is
// 0. The last video packet lasts until `end` (at least its own duration), so a
// still picture covers the time it was on screen.
std::expected<void, VideoEncoderError> write_packets_mp4(const StreamHeader& header, std::span<const PacketRef> packets,
                                                         std::int64_t start, std::int64_t end, MemoryStream& out);
// The same into an open, writable and seekable file (left open).
std::expected<void, VideoEncoderError> write_packets_mp4(const StreamHeader& header, std::span<const PacketRef> packets,
                                                         std::int64_t start, std::int64_t end, int fd);

// The file form: the MP4 is written at `path` as it is encoded, in fragments, so
// that after a hard kill all but the last couple of seconds play; finish() makes
// it a plain MP4 under the same name (synced to the disk). An existing file at the path is never replaced:
// IoError ("I/O error: File exists (os error 17)").
std::expected<VideoEncoder, VideoEncoderError> create_file_encoder(const VideoEncoderSettings& video,
                                                                   const AudioEncoderSettings& audio,
                                                                   const std::filesystem::path& path);

// The same as encoder.finish(), taking the encoder over.
VideoEncoder::Result finish_encoder(VideoEncoder&& encoder);

}  // namespace pelko::media
