#pragma once
// What the sessions need of an encoder, so tests can count frames with a fake.
//
// Calls on one encoder never overlap: the sessions make them under their handler's lock.
#include "base/thread.h"
#include "engine/frame.h"
#include "engine/media/encoder_error.h"
#include "engine/media/hardware_probe.h"
#include "features/session/packet_buffer.h"
#include "features/session/problem.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace pelko::session {

using EncoderResult = std::expected<void, media::VideoEncoderError>;

// What every session encoder is fed.
class MediaInput {
 public:
  virtual ~MediaInput() = default;
  virtual EncoderResult send_frame(const engine::Frame& frame) = 0;
  virtual EncoderResult send_frame_buffer(std::span<const std::uint8_t> bgra, std::int64_t time_100ns) = 0;
  virtual EncoderResult send_audio_buffer(std::span<const std::uint8_t> pcm) = 0;
  // The last picture again at `time_100ns` (nothing before the first picture).
  virtual EncoderResult repeat_last_frame(std::int64_t time_100ns) = 0;
};

// A recording's encoder, writing its MP4 as it goes.
class SessionEncoder : public MediaInput {
 public:
  // Completes the MP4; a second call returns the first one's outcome.
  virtual EncoderResult finish() = 0;
};

// The next free path for a clip; called again when another writer (a second instance on
// the same folder) took the last one first.
using ClipPathChooser = std::function<std::filesystem::path()>;
// Writes a run of the replay buffer's packets as one MP4 under a path from the chooser,
// never replacing a file there; gives the path it took. Callable from any thread, also
// after its encoder is gone.
using ClipWriter =
    std::function<std::expected<std::filesystem::path, Problem>(const PacketRun&, const ClipPathChooser&)>;

// The replay buffer's one encoder. Its packets go to the session's PacketBuffer,
// stamped on the monotonic clock (100 ns) that frames and SessionClock use.
class ReplayEncoder : public MediaInput {
 public:
  // The next picture sent or repeated starts a segment: a key frame.
  virtual EncoderResult request_key_frame() = 0;
  // The first audio block sent was heard from `time_100ns` on; told once, before it.
  virtual void audio_heard_from(std::int64_t time_100ns) = 0;
  // The last picture as packed BGRA at the encoder's size; empty before the first.
  virtual std::vector<std::uint8_t> last_picture_bgra() const = 0;
  // A wait, from any thread, for what was sent so far to reach the PacketBuffer;
  // false when the timeout passed first.
  virtual std::function<bool(std::chrono::milliseconds)> drain_point() const = 0;
  virtual ClipWriter clip_writer() const = 0;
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

// Fills a temporary file beside the chosen path (`fill` writes to its descriptor), syncs
// it and publishes it there without replacing anything, or under the next name chosen
// when that one was taken meanwhile; gives the path it took.
std::expected<std::filesystem::path, std::string> write_then_publish(
    const ClipPathChooser& choose, const std::function<std::expected<void, std::string>(int fd)>& fill);

class EncoderFactory {
 public:
  virtual ~EncoderFactory() = default;
  virtual std::expected<std::unique_ptr<SessionEncoder>, media::VideoEncoderError> create_file_encoder(
      const EncoderParams& params, const std::filesystem::path& path) = 0;
  virtual std::expected<std::unique_ptr<ReplayEncoder>, media::VideoEncoderError> create_replay_encoder(
      const EncoderParams& params, std::shared_ptr<PacketBuffer> packets) = 0;
};

// The real encoders of the media engine, trying the hardware encoders `hardware` says
// open (the encoder list asks the same probe) before the software one.
std::shared_ptr<EncoderFactory> media_encoder_factory(std::shared_ptr<media::HardwareProbe> hardware);

// Clocks the sessions read; tests move them by hand.
class SessionClock {
 public:
  virtual ~SessionClock() = default;
  virtual std::int64_t monotonic_100ns() = 0;
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  virtual std::tm local_now() = 0;
};

std::shared_ptr<SessionClock> system_session_clock();

// Tears down encoders whose video nobody wants on its own "replay:discard" thread, in
// the order given: draining one would stall frame delivery or the main thread. The
// thread starts with the first discard; the destructor tears down what is still queued
// and joins it. discard() may be called from any thread.
class EncoderDiscarder {
 public:
  EncoderDiscarder() = default;
  EncoderDiscarder(const EncoderDiscarder&) = delete;
  EncoderDiscarder& operator=(const EncoderDiscarder&) = delete;
  ~EncoderDiscarder();  // join

  void discard(std::unique_ptr<SessionEncoder> encoder);
  void discard(std::unique_ptr<ReplayEncoder> encoder);
  // Tears down what is queued and joins the thread; a later discard starts a new one.
  void join();

 private:
  void add(std::shared_ptr<void> encoder);
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<void>> queue_;
  bool quit_ = false;
  bool running_ = false;  // the thread is in its loop
  thread::NamedThread thread_;
};

}  // namespace pelko::session
