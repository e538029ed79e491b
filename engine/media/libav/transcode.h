#pragma once
// Internal to the media module: the two halves of a VideoEncoder. The front
// (video_encoder.cpp) stamps, converts and queues; a TranscodeBackend consumes
// the queue on the transcode thread. Tests plug in a recording backend.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/media/video_encoder.h"

extern "C" {
struct AVFrame;
struct AVCodecParameters;
}

namespace pelko::media {

// The streams of a packet encoder, as the muxer needs them (owned copies).
struct StreamHeader {
  AVCodecParameters* video = nullptr;  // null without video
  AVCodecParameters* audio = nullptr;  // null without audio
  int frame_rate = 0;
  bool hevc = false;
  StreamHeader() = default;
  StreamHeader(const StreamHeader&) = delete;
  StreamHeader& operator=(const StreamHeader&) = delete;
  ~StreamHeader();
};

}  // namespace pelko::media

namespace pelko::media::detail {

using Result = std::expected<void, VideoEncoderError>;

// What the front converts each picture into: an AVPixelFormat (YUV420P or NV12)
// at the coded size (the encoder's size rounded up to even).
struct PictureFormat {
  int pixel_format = 0;
  int coded_width = 0;
  int coded_height = 0;
};

// Every member but the first two runs on the transcode thread, in queue order:
// start, then any mix of write_video/write_audio, end_video, end_audio, finish.
// A failure ends the transcode: nothing more is called and the queue closes.
class TranscodeBackend {
 public:
  virtual ~TranscodeBackend() = default;
  virtual PictureFormat picture_format() const = 0;
  virtual std::string_view codec_name() const = 0;
  // The streams' description, for a backend whose output is packets.
  virtual std::shared_ptr<const StreamHeader> stream_header() const { return nullptr; }

  virtual Result start() = 0;
  // `picture` is only valid during the call; its pts is `timestamp` (100 ns). A
  // picture whose pict_type is AV_PICTURE_TYPE_I is to be coded as a key frame.
  virtual Result write_video(AVFrame& picture, std::int64_t timestamp) = 0;
  // Whole PCM frames only.
  virtual Result write_audio(std::span<const std::uint8_t> pcm, std::int64_t timestamp) = 0;
  virtual Result end_video() = 0;
  virtual Result end_audio() = 0;
  virtual Result finish() = 0;
  // Moves the video encoder one speed step faster (+1) or back slower (-1), between
  // pictures; the next picture is a key frame. `urgent` (pictures are being lost): a
  // faster change may pass over steps that save little. The new step's name, or nothing
  // when the encoder has no step that way (or could not take it and goes on as it was).
  virtual std::optional<std::string> change_speed(int direction, bool urgent) {
    (void)direction;
    (void)urgent;
    return std::nullopt;
  }
  // Whether change_speed(+1, …) has a step to go to now.
  virtual bool can_speed_up() const { return false; }
};

// How many of a pool's spare buffers to let go: those that no take reached through a
// whole window, down to `keep`. A queue that filled once (a burst, a busy spell) then
// stops holding its pictures' memory within a window, while a pool in steady use keeps
// what it takes.
class SpareTrim {
 public:
  SpareTrim(std::int64_t window, std::size_t keep) : window_(window), keep_(keep) {}
  // After each take from the spares or return to them, with `spares` now spare; the
  // number to let go now.
  std::size_t after_change(std::int64_t now, std::size_t spares);

 private:
  std::int64_t window_;
  std::size_t keep_;
  std::optional<std::int64_t> window_start_;
  std::size_t fewest_ = 0;  // the fewest spares seen in the window
};

// Decides on the transcode thread when the encoder should trade quality for time: a
// faster step once the picture queue has stayed at least half full for a moment, and a
// slower one back once the encodes have kept well within the time they had for a while.
// A return that falls behind again soon doubles the calm asked for before the next return.
class SpeedGovernor {
 public:
  enum class Move : std::uint8_t { Stay, Faster, Slower };

  // After each picture: `now` and `busy` (the wall time its encode took) in 100 ns, the
  // pictures still `waiting` in a queue bounded at `bound`, and whether pictures were
  // `dropping` at that bound since the last one.
  Move observe(std::int64_t now, std::int64_t busy, std::size_t waiting, std::size_t bound, bool dropping = false);
  // What became of the move observe() asked for: `taken` when the encoder changed step.
  void moved(Move move, bool taken, std::int64_t now);
  int step() const { return step_; }

  // A queue of a few pictures fills in a fraction of a second: a moment is a quarter.
  static constexpr std::int64_t kBehindHold = 2'500'000;      // 0.25 s half full
  static constexpr std::int64_t kSettle = 5'000'000;          // 0.5 s between moves
  static constexpr std::int64_t kSettleDropping = 1'500'000;  // 0.15 s while pictures are lost
  static constexpr std::int64_t kCalm = 50'000'000;           // 5 s of room before a return
  static constexpr std::int64_t kMaxCalm = 3'000'000'000;     // at most 5 min
  static constexpr std::int64_t kRelapse = 300'000'000;       // behind again within 30 s
  static constexpr double kRoom = 0.4;                        // busy share that leaves room

 private:
  std::optional<std::int64_t> behind_since_;
  std::optional<std::int64_t> window_start_;
  std::int64_t window_busy_ = 0;
  std::int64_t last_move_ = std::numeric_limits<std::int64_t>::min() / 2;
  std::int64_t last_return_ = std::numeric_limits<std::int64_t>::min() / 2;
  std::int64_t calm_ = kCalm;
  int step_ = 0;
  bool refused_ = false;  // the last faster step asked for was not there
  // Whether the faster move asked for (and the last move made) came from pictures lost.
  bool asking_dropping_ = false;
  bool last_move_dropping_ = false;
};

// Refuses what no backend can encode (zero sizes, rates, bitrates).
Result validate_settings(const VideoEncoderSettings& video, const AudioEncoderSettings& audio);

// Starts the transcode thread over `backend`.
std::expected<VideoEncoder, VideoEncoderError> make_video_encoder(const VideoEncoderSettings& video,
                                                                  const AudioEncoderSettings& audio,
                                                                  std::unique_ptr<TranscodeBackend> backend);

// Output of the libav backend: an open, writable file descriptor (the backend takes it
// over and closes it), or the coded packets.
using MuxOutput = std::variant<int, PacketSink>;

std::expected<std::unique_ptr<TranscodeBackend>, VideoEncoderError> open_libav_backend(
    const VideoEncoderSettings& video, const AudioEncoderSettings& audio, MuxOutput output);

// write_packets_mp4's body (libav_backend.cpp).
std::expected<void, VideoEncoderError> mux_packets(const StreamHeader& header, std::span<const PacketRef> packets,
                                                   std::int64_t start, std::int64_t end,
                                                   std::variant<MemoryStream*, int> out);

// "Invalid argument (0xFFFFFFEA)": libav's message and the code as 32-bit hex.
std::string av_error_text(int code);

// AVIOContext callbacks over a file descriptor; `opaque` points at the int.
int write_file(void* opaque, std::uint8_t* bytes, int size);
std::int64_t seek_file(void* opaque, std::int64_t offset, int whence);

// A recording's sink: the libav backend writing a fragmented MP4 into `fd` (taken over),
// whose finish() completes `path` into a plain MP4 (see complete_fragmented_mp4).
std::expected<std::unique_ptr<TranscodeBackend>, VideoEncoderError> open_file_sink(const VideoEncoderSettings& video,
                                                                                   const AudioEncoderSettings& audio,
                                                                                   int fd,
                                                                                   const std::filesystem::path& path);

// Rewrites the fragmented MP4 at `path` as a plain one (index at the end, as one pass
// writes it) without re-encoding: written beside it, synced, then renamed over it, and
// the folder synced. On failure the fragmented file stays, synced: it plays as it is.
std::expected<void, std::string> complete_fragmented_mp4(const std::filesystem::path& path);

// H.264 as MP4 samples hold it (avc_samples.cpp). A packet is converted as it leaves the
// encoder, so that a save copies samples as they are rather than scanning each for its
// start codes on the save's clock.
bool is_annex_b(std::span<const std::uint8_t> stream);
// Each NAL unit of `stream` behind its 4-byte length, into `out` (replaced).
void annex_b_to_samples(std::span<const std::uint8_t> stream, std::vector<std::uint8_t>& out);
// The avcC record for every distinct SPS and PPS of `parameter_sets` (Annex B), the first
// SPS giving the profile; empty without them.
std::vector<std::uint8_t> avc_decoder_config(std::span<const std::uint8_t> parameter_sets);

// Converts a BGRA picture (top row first) into `picture` (already holding
// buffers of `format`): the source is placed at the top-left of a
// width x height picture, the rest black; the coded padding repeats the edge.
void convert_bgra(const std::uint8_t* bgra, int stride, int source_width, int source_height, AVFrame& picture,
                  int width, int height);

}  // namespace pelko::media::detail
