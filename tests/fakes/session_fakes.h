/*
 * Stands in for the clock and encoders of a session so that a test can drive time and inspect what
 * was sent. A test advances the clock, hands the factory to the code under test, then reads the
 * shared log and the encoders' public records. Nothing is encoded: file encoders store times and
 * sizes, while the replay encoder also pushes dummy packets into the buffer it was given. One
 * failure counter in the factory makes upcoming creations or replay key frame requests fail. Clock
 * and factory must outlive the encoders, which hold references into them.
 */
#pragma once
// A clock moved by hand and encoders that only count what they are sent.
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <utility>
#include <fstream>
#include <mutex>
#include <vector>

#include "features/session/session_encoder.h"

namespace pelko::fakes {

// A calendar time as std::localtime gives it (month from 1).
inline std::tm local_time(int year, int month, int day, int hour, int minute, int second) {
  // Zeroed first, so fields not set below, such as tm_wday and tm_yday, stay 0 and are not
  // computed. March 2025 is stored as tm_year 125 and tm_mon 2.
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

class ManualClock final : public session::SessionClock {
 public:
  // Atomic, so one thread can advance the time while others read it.
  std::atomic<std::int64_t> now{0};  // 100 ns
  std::int64_t monotonic_100ns() override { return now.load(); }
  // Dividing by 10,000 turns 100 ns units into milliseconds: now = 25,000,000 puts the wall time
  // 2500 ms past its fixed start.
  std::chrono::system_clock::time_point wall_now() override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1741381509000 + now.load() / 10'000));
  }
  // Only the seconds move, and they wrap without carrying into the minute: after 65 s this gives
  // 21:05:05.
  std::tm local_now() override { return local_time(2025, 3, 7, 21, 5, static_cast<int>(now.load() / 10'000'000 % 60)); }
  void advance_ms(std::int64_t ms) { now += ms * 10'000; }
};

// Held through shared_ptr by the factory and its encoders, so the counts remain readable after an
// encoder is destroyed. The mutex guards created_at; finished is atomic and needs no lock.
struct EncoderLog {
  std::mutex mutex;
  // Clock time of each creation; for the replay buffer's one encoder, of each segment start.
  std::vector<std::int64_t> created_at;
  std::atomic<int> finished{0};
};

// The one error used for every simulated refusal, both in the factory and in the replay encoder's
// key frame request.
inline media::VideoEncoderError no_encoder_error() {
  return media::VideoEncoderError::libav_error("no encoder (0x80004005)");
}

class CountingEncoder final : public session::SessionEncoder {
 public:
  CountingEncoder(std::shared_ptr<EncoderLog> log, ManualClock& clock) : log_(std::move(log)), clock_(clock) {}
  ~CountingEncoder() override = default;
  session::EncoderResult send_frame(const engine::Frame& f) override {
    std::lock_guard lock(mutex_);
    frame_times.push_back(f.system_relative_time);
    return {};
  }
  session::EncoderResult send_frame_buffer(std::span<const std::uint8_t> bytes, std::int64_t t) override {
    std::lock_guard lock(mutex_);
    frame_times.push_back(t);
    // Only frames sent as bytes add a size, so once other kinds of frame are mixed in, indexes
    // here no longer line up with frame_times.
    buffer_sizes.push_back(bytes.size());
    return {};
  }
  session::EncoderResult send_audio_buffer(std::span<const std::uint8_t> pcm) override {
    std::lock_guard lock(mutex_);
    audio_bytes += pcm.size();
    audio.insert(audio.end(), pcm.begin(), pcm.end());
    return {};
  }
  session::EncoderResult repeat_last_frame(std::int64_t t) override {
    std::lock_guard lock(mutex_);
    // With no earlier frame there is nothing to repeat, so the call succeeds and records nothing.
    // Otherwise a repeat looks like any other entry in frame_times.
    if (!frame_times.empty()) frame_times.push_back(t);
    return {};
  }
  session::EncoderResult finish() override {
    // Counts calls, not encoders: finishing the same one twice adds two.
    log_->finished++;
    return {};
  }
  // Public, so a test can hold it while reading the records below as another thread sends.
  mutable std::mutex mutex_;
  std::vector<std::int64_t> frame_times;
  std::vector<std::size_t> buffer_sizes;
  std::size_t audio_bytes = 0;
  std::vector<std::uint8_t> audio;  // every PCM byte sent, in order

 private:
  std::shared_ptr<EncoderLog> log_;
  ManualClock& clock_;
};

// The replay buffer's encoder: every picture becomes a 100-byte video packet at once
// (on the frame clock, lasting one 10 fps interval); a clip lists its pictures' times.
class CountingReplayEncoder final : public session::ReplayEncoder {
 public:
  static constexpr std::size_t kPacketBytes = 100;

  CountingReplayEncoder(std::shared_ptr<EncoderLog> log, ManualClock& clock, std::atomic<int>& failures_left,
                        std::shared_ptr<session::PacketBuffer> packets, std::size_t picture_bytes)
      : log_(std::move(log)),
        clock_(clock),
        failures_left_(failures_left),
        packets_(std::move(packets)),
        picture_bytes_(picture_bytes) {}
  session::EncoderResult send_frame(const engine::Frame& f) override { return picture(f.system_relative_time); }
  session::EncoderResult send_frame_buffer(std::span<const std::uint8_t> bytes, std::int64_t t) override {
    buffer_sizes.push_back(bytes.size());
    return picture(t);
  }
  session::EncoderResult send_audio_buffer(std::span<const std::uint8_t> pcm) override {
    audio_bytes += pcm.size();
    return {};
  }
  void audio_heard_from(std::int64_t t) override { audio_origins.push_back(t); }
  // A repeat after the first picture goes through picture() too, so it adds a packet as well as a
  // count; before that it does nothing.
  session::EncoderResult repeat_last_frame(std::int64_t t) override {
    if (frame_times.empty()) return {};
    ++repeats;
    return picture(t);
  }
  // Marks the start of a segment: the time is logged at once, but the key flag waits for the next
  // picture. A simulated failure uses up one count, logs nothing and leaves key_pending_ as it
  // was.
  session::EncoderResult request_key_frame() override {
    if (failures_left_.load() > 0) {
      failures_left_--;
      return std::unexpected(no_encoder_error());
    }
    std::lock_guard lock(log_->mutex);
    log_->created_at.push_back(clock_.now.load());
    key_pending_ = true;
    return {};
  }
  std::vector<std::uint8_t> last_picture_bgra() const override {
    // Before the first picture the result is empty; afterwards it is a uniform fill of the full
    // picture size, whatever was sent.
    return frame_times.empty() ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>(picture_bytes_, 0x80);
  }
  std::function<bool(std::chrono::milliseconds)> drain_point() const override {
    // Pictures become packets inside the sending call, so there is nothing to wait for and the
    // timeout is ignored.
    return [](std::chrono::milliseconds) { return true; };
  }
  session::ClipWriter clip_writer() const override {
    // Captures nothing, so the writer stays usable after the encoder is gone. It writes one pts
    // per line, in the order of the run, skipping packets not marked as video.
    return [](const session::PacketRun& run,
              const session::ClipPathChooser& choose) -> std::expected<std::filesystem::path, session::Problem> {
      auto path = choose();
      std::ofstream out(path);
      for (const auto& p : run.packets)
        if (p->video) out << p->pts << "\n";
      return path;
    };
  }
  std::vector<std::int64_t> frame_times;
  std::vector<std::size_t> buffer_sizes;
  std::size_t audio_bytes = 0;
  std::vector<std::int64_t> audio_origins;
  int repeats = 0;

 private:
  session::EncoderResult picture(std::int64_t t) {
    frame_times.push_back(t);
    auto packet = std::make_shared<media::EncodedPacket>();
    // The exchange clears the flag as it reads it, so one request marks exactly one packet as key.
    packet->key = std::exchange(key_pending_, false);
    // Equal pts and dts mean that pictures are never reordered.
    packet->pts = packet->dts = t;
    packet->duration = 1'000'000;
    packet->data.assign(kPacketBytes, 0);
    packets_->push(std::move(packet));
    return {};
  }
  std::shared_ptr<EncoderLog> log_;
  ManualClock& clock_;
  std::atomic<int>& failures_left_;
  std::shared_ptr<session::PacketBuffer> packets_;
  std::size_t picture_bytes_ = 0;
  bool key_pending_ = false;
};

class CountingFactory final : public session::EncoderFactory {
 public:
  explicit CountingFactory(ManualClock& clock) : clock_(clock) {}
  std::shared_ptr<EncoderLog> log = std::make_shared<EncoderLog>();
  std::atomic<int> failures_left{0};     // the next creations that fail
  // Not owning: the pointer dangles once the owner destroys the encoder. Replay encoders do not
  // set it.
  CountingEncoder* last_made = nullptr;  // the last file encoder, while its owner keeps it

  std::expected<std::unique_ptr<session::SessionEncoder>, media::VideoEncoderError> create_file_encoder(
      const session::EncoderParams&, const std::filesystem::path& path) override {
    auto encoder = make();
    if (encoder) std::ofstream(path) << "";  // a refused encoder creates no file
    return encoder;
  }
  std::expected<std::unique_ptr<session::ReplayEncoder>, media::VideoEncoderError> create_replay_encoder(
      const session::EncoderParams& params, std::shared_ptr<session::PacketBuffer> packets) override {
    // Success here adds no entry to created_at; the replay encoder logs its own segment starts in
    // request_key_frame. It shares this failure counter, so a count left over after creation fails
    // a later key frame request.
    if (failures_left.load() > 0) {
      failures_left--;
      return std::unexpected(no_encoder_error());
    }
    // The size assumes 4 bytes per pixel, so 640 by 480 gives 1,228,800 bytes. The cast comes
    // first so that the product is computed as size_t.
    return std::make_unique<CountingReplayEncoder>(log, clock_, failures_left, std::move(packets),
                                                   static_cast<std::size_t>(params.width) * params.height * 4);
  }

 private:
  // A refusal returns before the log and last_made are touched, so both describe only encoders
  // that were really made.
  std::expected<std::unique_ptr<session::SessionEncoder>, media::VideoEncoderError> make() {
    if (failures_left.load() > 0) {
      failures_left--;
      return std::unexpected(no_encoder_error());
    }
    std::lock_guard lock(log->mutex);
    log->created_at.push_back(clock_.now.load());
    auto encoder = std::make_unique<CountingEncoder>(log, clock_);
    last_made = encoder.get();
    return encoder;
  }
  ManualClock& clock_;
};

}  // namespace pelko::fakes
