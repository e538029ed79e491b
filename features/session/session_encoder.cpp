/*
 * Connects the media engine's encoders to the session interfaces: one kind writes a file, the
 * other sends packets to a PacketBuffer. For replay, the sending side notes when picture and sound
 * began in ClockOrigins, and the packet sink adds those instants to the timestamps, so both
 * streams share the monotonic clock. A clip writer later muxes a run of these packets into a
 * temporary file that is published under a chosen name. Encoders no longer wanted pass through a
 * queue to a thread that starts on demand and destroys them one by one.
 */
#include "features/session/session_encoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/fs.h"
#include "base/log.h"
#include "engine/media/video_encoder.h"

namespace pelko::session {

namespace {

media::VideoEncoderSettings video_settings(const EncoderParams& p,
                                           const std::shared_ptr<media::HardwareProbe>& hardware) {
  media::VideoEncoderSettings v;
  v.hardware = hardware;
  v.bitrate = p.video_bitrate;
  v.width = p.width;
  v.height = p.height;
  v.frame_rate = p.fps;
  v.subtype = p.hevc ? media::VideoSubtype::HEVC : media::VideoSubtype::H264;
  return v;
}

media::AudioEncoderSettings audio_settings(const EncoderParams& p) {
  media::AudioEncoderSettings a;
  a.bitrate = p.audio_bitrate;
  a.channel_count = p.channels;
  a.sample_rate = p.sample_rate;
  a.disabled = !p.has_audio;
  return a;
}

using FileFill = std::function<std::expected<void, std::string>(int fd)>;

}  // namespace

std::expected<std::filesystem::path, std::string> write_then_publish(const ClipPathChooser& choose,
                                                                     const FileFill& fill) {
  fs::PublishOptions options;
  options.next_name = choose;
  return fs::publish_file(choose(), fill, options);
}

namespace {

class MediaEncoder final : public SessionEncoder {
 public:
  explicit MediaEncoder(media::VideoEncoder encoder) : encoder_(std::move(encoder)) {}
  EncoderResult send_frame(const engine::Frame& frame) override { return encoder_.send_frame(frame); }
  EncoderResult send_frame_buffer(std::span<const std::uint8_t> bgra, std::int64_t t) override {
    return encoder_.send_frame_buffer(bgra, t);
  }
  EncoderResult send_audio_buffer(std::span<const std::uint8_t> pcm) override {
    return encoder_.send_audio_buffer(pcm);
  }
  EncoderResult repeat_last_frame(std::int64_t t) override { return encoder_.repeat_last_frame(t); }
  EncoderResult finish() override { return encoder_.finish(); }

 private:
  media::VideoEncoder encoder_;
};

// The monotonic instants at which the encoder's two clocks start, so that its
// packets reach the buffer on the frames' clock.
struct ClockOrigins {
  // Atomic because the sending side stores them while the packet sink, which the engine calls,
  // loads them.
  std::atomic<std::int64_t> video{0};
  std::atomic<std::int64_t> audio{0};
  bool video_set = false;  // front side only
};

class MediaReplayEncoder final : public ReplayEncoder {
 public:
  MediaReplayEncoder(media::PacketEncoder encoder, std::shared_ptr<ClockOrigins> origins)
      : encoder_(std::move(encoder)), origins_(std::move(origins)) {}

  EncoderResult send_frame(const engine::Frame& frame) override {
    // Must come before the send: a packet that reached the sink earlier would be shifted by 0 and
    // land far from the others on the timeline.
    mark_video(frame.system_relative_time);
    return encoder_.encoder.send_frame(frame);
  }
  EncoderResult send_frame_buffer(std::span<const std::uint8_t> bgra, std::int64_t t) override {
    mark_video(t);
    return encoder_.encoder.send_frame_buffer(bgra, t);
  }
  EncoderResult send_audio_buffer(std::span<const std::uint8_t> pcm) override {
    return encoder_.encoder.send_audio_buffer(pcm);
  }
  void audio_heard_from(std::int64_t time_100ns) override { origins_->audio.store(time_100ns); }
  // No mark_video here: a repeat does nothing before the first picture, and that picture has
  // already set the origin.
  EncoderResult repeat_last_frame(std::int64_t t) override { return encoder_.encoder.repeat_last_frame(t); }
  EncoderResult request_key_frame() override { return encoder_.encoder.request_key_frame(); }
  std::vector<std::uint8_t> last_picture_bgra() const override { return encoder_.encoder.last_picture_bgra(); }
  std::function<bool(std::chrono::milliseconds)> drain_point() const override { return encoder_.encoder.drain_point(); }
  ClipWriter clip_writer() const override {
    // Captures a copy of the header and not `this`, which lets the writer outlive the encoder.
    return [header = encoder_.header](const PacketRun& run,
                                      const ClipPathChooser& choose) -> std::expected<std::filesystem::path, Problem> {
      if (!header) return std::unexpected(Problem("the encoder has no stream header"));
      // Muxed straight into the temporary file: a clip of a long window costs no second
      // copy in memory, and the save takes one pass over its packets. The muxer's typed
      // error is kept beside the publisher's text errors.
      std::optional<media::VideoEncoderError> muxer_error;
      auto published = write_then_publish(choose, [&](int fd) -> std::expected<void, std::string> {
        if (auto r = media::write_packets_mp4(*header, run.packets, run.start, run.end, fd); !r) {
          muxer_error = std::move(r.error());
          return std::unexpected(media::describe(*muxer_error));
        }
        return {};
      });
      if (published) return *published;
      // A failed mux also fails the publish, so the typed error is looked at first; otherwise only
      // its text would reach the caller.
      if (muxer_error) return std::unexpected(Problem({}, std::move(*muxer_error)));
      return std::unexpected(Problem(std::move(published.error())));
    };
  }

 private:
  void mark_video(std::int64_t t) {
    // Only the first picture counts. Moving the origin later would shift packets against those
    // already in the buffer.
    if (origins_->video_set) return;
    origins_->video.store(t);
    origins_->video_set = true;
  }

  media::PacketEncoder encoder_;
  std::shared_ptr<ClockOrigins> origins_;
};

class MediaFactory final : public EncoderFactory {
 public:
  explicit MediaFactory(std::shared_ptr<media::HardwareProbe> hardware) : hardware_(std::move(hardware)) {}

  std::expected<std::unique_ptr<SessionEncoder>, media::VideoEncoderError> create_file_encoder(
      const EncoderParams& p, const std::filesystem::path& path) override {
    auto enc = media::create_file_encoder(video_settings(p, hardware_), audio_settings(p), path);
    if (!enc) return std::unexpected(enc.error());
    return std::make_unique<MediaEncoder>(std::move(*enc));
  }
  std::expected<std::unique_ptr<ReplayEncoder>, media::VideoEncoderError> create_replay_encoder(
      const EncoderParams& p, std::shared_ptr<PacketBuffer> packets) override {
    auto origins = std::make_shared<ClockOrigins>();
    auto sink = [origins, packets = std::move(packets)](std::shared_ptr<media::EncodedPacket> packet) {
      const std::int64_t origin = packet->video ? origins->video.load() : origins->audio.load();
      // With a video origin of 5,000,000, a picture at 333,333 becomes 5,333,333. With an audio
      // origin of 5,200,000, sound at 0 becomes 5,200,000, so it stays 20 ms behind the first
      // picture. Both timestamps get the same shift, which keeps the distance between decoding and
      // display.
      packet->pts += origin;
      packet->dts += origin;
      packets->push(std::move(packet));
    };
    auto enc = media::create_packet_encoder(video_settings(p, hardware_), audio_settings(p), std::move(sink));
    if (!enc) return std::unexpected(enc.error());
    return std::make_unique<MediaReplayEncoder>(std::move(*enc), std::move(origins));
  }

 private:
  std::shared_ptr<media::HardwareProbe> hardware_;
};

class SystemClock final : public SessionClock {
 public:
  std::int64_t monotonic_100ns() override { return clock::monotonic_now_100ns(); }
  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
  std::tm local_now() override {
    std::time_t t = std::time(nullptr);
    std::tm out{};
    // localtime_r fills a local struct, where localtime would share one static buffer between
    // threads.
    localtime_r(&t, &out);
    return out;
  }
};

}  // namespace

std::shared_ptr<EncoderFactory> media_encoder_factory(std::shared_ptr<media::HardwareProbe> hardware) {
  return std::make_shared<MediaFactory>(std::move(hardware));
}
std::shared_ptr<SessionClock> system_session_clock() { return std::make_shared<SystemClock>(); }

EncoderDiscarder::~EncoderDiscarder() { join(); }

void EncoderDiscarder::join() {
  thread::NamedThread thread;
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    // The handle is moved out under the lock but joined after it is released: run() needs mutex_
    // to finish, so joining with it held would deadlock. A second join finds no thread and
    // returns.
    thread = std::move(thread_);
  }
  wake_.notify_one();
  if (thread.joinable()) thread.join();
}

void EncoderDiscarder::discard(std::unique_ptr<SessionEncoder> encoder) {
  if (encoder) add(std::move(encoder));
}

void EncoderDiscarder::discard(std::unique_ptr<ReplayEncoder> encoder) {
  if (encoder) add(std::move(encoder));
}

// shared_ptr<void> remembers how to delete the original type, so both kinds of encoder fit in one
// queue and still get their own destructor.
void EncoderDiscarder::add(std::shared_ptr<void> encoder) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(encoder));
  if (!running_) {
    // A thread that left its loop holds no lock any more: its join is immediate.
    if (thread_.joinable()) thread_.join();
    // Left over from an earlier join(); if it stayed true, the new thread would leave as soon as
    // its queue was empty.
    quit_ = false;
    try {
      // Started with mutex_ held, so run() cannot pass its first lock until running_ is true.
      // Otherwise a quick exit could clear the flag before it was set here.
      thread_ = thread::NamedThread("replay:discard", [this] { run(); });
      running_ = true;
    } catch (const std::system_error& e) {
      // No thread: torn down here instead, slower but never lost.
      auto orphan = std::move(queue_.back());
      // Without a running thread the queue was empty before this call, so the last entry is the
      // one just added.
      queue_.pop_back();
      lock.unlock();
      log::warn(log::kTarget, "replay:discard: {}", fs::os_error_text(e.code()));
      orphan.reset();
      return;
    }
  }
  wake_.notify_one();
}

void EncoderDiscarder::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return quit_ || !queue_.empty(); });
    // The test is on the queue and not on quit_, so a quit still drains what is waiting.
    if (queue_.empty()) break;  // quit, with everything torn down
    auto e = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // Destroyed without the lock, so callers of discard() do not wait for a slow teardown.
    e.reset();
    lock.lock();
  }
  // Cleared under the same lock that saw the queue empty: add() either gets its encoder taken by
  // this loop or sees false and starts a new thread.
  running_ = false;
}

}  // namespace pelko::session
