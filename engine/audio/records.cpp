/*
 * Parses audio source ids and implements the small shared objects through which the audio threads
 * talk. Samples go through append_packet into a ring, which then rings the mixer's Doorbell. Stop
 * requests travel the other way through a StopFlag, and a StartChannel reports a source's start.
 * Doorbell, StopFlag and StartChannel change their state under the mutex their waiters sleep on,
 * so a wake-up is not lost.
 */
#include "engine/audio/records.h"

#include <utility>

#include <cmath>
#include <limits>

namespace pelko::audio {

static std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit product cannot overflow: 429496729 followed by 6
    // gives 4294967296 and is refused, while a final 5 passes.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<AudioSourceKind> parse_audio_source_id(std::string_view id) {
  if (id == "desktop") return DesktopKind{};
  if (id == "mic") return MicrophoneKind{};
  if (id.starts_with("app:")) {
    if (auto pid = parse_pid(id.substr(4))) return ProcessIdKind{*pid};
    return std::nullopt;
  }
  if (id.starts_with("proc:") && id.size() > 5) return ProcessNameKind{std::string(id.substr(5))};
  return std::nullopt;
}

void append_packet(SampleRing& ring, LevelCell& level, std::span<const float> samples, bool silent) {
  float peak = 0.0f;
  std::shared_ptr<Doorbell> doorbell;
  {
    std::lock_guard guard(ring.lock);
    if (silent) {
      ring.samples.insert(ring.samples.end(), samples.size(), 0.0f);
    } else {
      for (float s : samples) {
        // A broken sample would spoil every source's sum in the mixer: it becomes silence.
        if (!std::isfinite(s)) s = 0.0f;
        ring.samples.push_back(s);
        float a = std::fabs(s);
        if (a > peak) peak = a;
      }
    }
    // The cap counts samples, not frames: 191900 held plus 480 new makes 192380, so the oldest 380
    // go.
    if (ring.samples.size() > kSampleRingCapacity)
      ring.samples.erase(ring.samples.begin(),
                         ring.samples.begin() + static_cast<std::ptrdiff_t>(ring.samples.size() - kSampleRingCapacity));
    // Copied under the lock but rung after its release, so the woken mixer does not at once block
    // on this ring.
    doorbell = ring.doorbell;
  }
  if (peak > level.load(std::memory_order_relaxed)) level.store(peak, std::memory_order_relaxed);
  if (doorbell) doorbell->ring();
}

void Doorbell::ring() {
  {
    std::lock_guard guard(lock_);
    // Stays set until a wait consumes it, so a ring that comes before the wait still counts;
    // several rings merge into one.
    rung_ = true;
  }
  rung_cv_.notify_one();
}

void Doorbell::wait_for(std::chrono::nanoseconds limit) {
  std::unique_lock guard(lock_);
  rung_cv_.wait_for(guard, limit, [&] { return rung_; });
  rung_ = false;
}

void StopFlag::store(bool set) {
  // Also held while the waker runs, which is what makes on_set wait for a running call. The waker
  // must therefore not call store, on_set or wait_for on this flag: that would deadlock.
  std::lock_guard guard(lock_);
  set_.store(set);
  if (!set) return;
  changed_.notify_all();
  if (wake_) wake_();
}

void StopFlag::on_set(std::function<void()> wake) {
  std::lock_guard guard(lock_);
  wake_ = std::move(wake);
}

bool StopFlag::wait_for(std::chrono::nanoseconds limit) {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, limit, [&] { return set_.load(); });
}

void SourceTrouble::set(std::string text) {
  std::lock_guard guard(lock_);
  text_ = std::move(text);
}

std::string SourceTrouble::text() const {
  std::lock_guard guard(lock_);
  return text_;
}

StartChannel::Sender::~Sender() {
  if (channel_) channel_->put(State::Closed, {});
}

void StartChannel::Sender::ready() {
  // Emptying channel_ here keeps the destructor from sending Closed after the real message.
  if (auto c = std::exchange(channel_, nullptr)) c->put(State::Ready, {});
}

void StartChannel::Sender::fail(AudioError error) {
  if (auto c = std::exchange(channel_, nullptr)) c->put(State::Failed, std::move(error));
}

void StartChannel::put(State state, AudioError error) {
  std::lock_guard guard(lock_);
  if (message_.state != State::Pending) return;
  message_ = Message{state, std::move(error)};
  changed_.notify_all();
}

StartChannel::Message StartChannel::wait() {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [&] { return message_.state != State::Pending; });
  return message_;
}

void stop_audio_source(RunningAudioSource source) {
  source.thread.request_stop();
  if (source.thread.joinable()) source.thread.join();
}

}  // namespace pelko::audio
