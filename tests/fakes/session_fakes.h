#pragma once
// A clock moved by hand and encoders that only count what they are sent.
#include <atomic>
#include <fstream>
#include <mutex>
#include <vector>

#include "features/session/session_encoder.h"

namespace pelko::fakes {

class ManualClock final : public session::SessionClock {
 public:
  std::atomic<std::int64_t> now{0};  // 100 ns
  std::int64_t monotonic_100ns() override { return now.load(); }
  std::chrono::system_clock::time_point wall_now() override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1741381509000 + now.load() / 10'000));
  }
  std::tm local_now() override {
    std::tm t{};
    t.tm_year = 125;
    t.tm_mon = 2;
    t.tm_mday = 7;
    t.tm_hour = 21;
    t.tm_min = 5;
    t.tm_sec = static_cast<int>(now.load() / 10'000'000 % 60);
    return t;
  }
  void advance_ms(std::int64_t ms) { now += ms * 10'000; }
};

struct EncoderLog {
  std::mutex mutex;
  std::vector<std::int64_t> created_at;  // clock time of each creation
  std::atomic<int> finished{0};
};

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
    buffer_sizes.push_back(bytes.size());
    return {};
  }
  session::EncoderResult send_audio_buffer(std::span<const std::uint8_t> pcm) override {
    std::lock_guard lock(mutex_);
    audio_bytes += pcm.size();
    return {};
  }
  session::EncoderResult finish() override {
    log_->finished++;
    return {};
  }
  std::uint64_t stream_size() const override {
    std::lock_guard lock(mutex_);
    return frame_times.size() * 100;
  }
  std::expected<void, std::string> write_stream(const std::filesystem::path& path) const override {
    std::lock_guard lock(mutex_);
    std::ofstream out(path);
    for (auto t : frame_times) out << t << "\n";
    return {};
  }
  mutable std::mutex mutex_;
  std::vector<std::int64_t> frame_times;
  std::vector<std::size_t> buffer_sizes;
  std::size_t audio_bytes = 0;

 private:
  std::shared_ptr<EncoderLog> log_;
  ManualClock& clock_;
};

class CountingFactory final : public session::EncoderFactory {
 public:
  explicit CountingFactory(ManualClock& clock) : clock_(clock) {}
  std::shared_ptr<EncoderLog> log = std::make_shared<EncoderLog>();
  std::atomic<int> failures_left{0};  // the next creations that fail

  std::expected<std::unique_ptr<session::SessionEncoder>, engine::VideoEncoderError> create_memory_encoder(
      const session::EncoderParams&) override {
    return make();
  }
  std::expected<std::unique_ptr<session::SessionEncoder>, engine::VideoEncoderError> create_file_encoder(
      const session::EncoderParams&, const std::filesystem::path& path) override {
    auto encoder = make();
    if (encoder) std::ofstream(path) << "";  // a refused encoder creates no file
    return encoder;
  }

 private:
  std::expected<std::unique_ptr<session::SessionEncoder>, engine::VideoEncoderError> make() {
    if (failures_left.load() > 0) {
      failures_left--;
      return std::unexpected(engine::VideoEncoderError::windows_error("no encoder (0x80004005)"));
    }
    std::lock_guard lock(log->mutex);
    log->created_at.push_back(clock_.now.load());
    return std::make_unique<CountingEncoder>(log, clock_);
  }
  ManualClock& clock_;
};

}  // namespace pelko::fakes
