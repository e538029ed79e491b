#pragma once
// Audio source ids and the records the audio threads share.
//
// One source thread ("audio:<id>") appends to its SampleRing and raises its
// LevelCell; the session's mixer thread ("audio:mixer") trims and drains the ring
// and decays the level. Ring locks are held only while samples are appended or
// taken; level cells and stop flags are atomics read and written without a lock.
#include "base/thread.h"
#include "engine/audio/audio_error.h"
#include "engine/audio/audio_settings.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

namespace pelko::audio {

// "desktop": the default output's monitor. "mic": the default input.
// "app:<pid>": that process and its descendants. "proc:<name>": the process found by
// executable name when the source starts.
struct DesktopKind {
  bool operator==(const DesktopKind&) const = default;
};
struct MicrophoneKind {
  bool operator==(const MicrophoneKind&) const = default;
};
struct ProcessIdKind {
  std::uint32_t pid = 0;
  bool operator==(const ProcessIdKind&) const = default;
};
struct ProcessNameKind {
  std::string name;  // as written in the id
  bool operator==(const ProcessNameKind&) const = default;
};
using AudioSourceKind = std::variant<DesktopKind, MicrophoneKind, ProcessIdKind, ProcessNameKind>;

// Exact, case-sensitive; "app:" takes an optional "+" and decimal digits up to
// 4294967295; "proc:" needs at least one character. Anything else is no source.
std::optional<AudioSourceKind> parse_audio_source_id(std::string_view id);

// Producer's cap on a ring: older samples are dropped first.
inline constexpr std::size_t kSampleRingCapacity = 192000;

// Wakes a waiting mixer: rung by a source after each append and by the mixer's stop.
class Doorbell {
 public:
  void ring();
  // Returns once rung since the previous wait, or when `limit` has passed.
  void wait_for(std::chrono::nanoseconds limit);

 private:
  std::mutex lock_;
  std::condition_variable rung_cv_;
  bool rung_ = false;
};

// Interleaved 32-bit float samples in the session's channel order.
struct SampleRing {
  std::mutex lock;
  std::deque<float> samples;
  // The mixer's, rung after every append; none before the mixer runs.
  std::shared_ptr<Doorbell> doorbell;
  // Set by the source when its capture began afresh (a new server connection or
  // device): what it delivers now is not late for the silence before it.
  bool restarted = false;
};

// The recent peak absolute sample value of one source (relaxed loads and stores).
using LevelCell = std::atomic<float>;

// Set once to ask a thread to end. A waiting thread is woken: by wait_for, or by the
// waker it installed (a poll of its own that the flag must interrupt).
class StopFlag {
 public:
  explicit StopFlag(bool set = false) : set_(set) {}
  bool load() const { return set_.load(); }
  void store(bool set);
  // `wake` runs on the setting thread when the flag is set; empty removes it. Removing
  // it waits for a running call, so what it touches may then go.
  void on_set(std::function<void()> wake);
  // Sleeps until the flag is set or `limit` passes; true when set.
  bool wait_for(std::chrono::nanoseconds limit);

 private:
  std::atomic<bool> set_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::function<void()> wake_;
};

// What a running source says while it is not capturing (its server gone, its device
// missing); empty while it captures. Written by the source thread, read by the session.
class SourceTrouble {
 public:
  void set(std::string text);
  void clear() { set({}); }
  std::string text() const;

 private:
  mutable std::mutex lock_;
  std::string text_;
};

// Appends one packet under the ring's lock (zeros when `silent`), trims the ring to
// kSampleRingCapacity, then raises the level cell to the packet's peak and rings the
// ring's doorbell. Samples that are not finite are stored as 0.0.
void append_packet(SampleRing& ring, LevelCell& level, std::span<const float> samples, bool silent);

// Carries exactly one message from a new source thread to its starter: ready, or
// an error. A sender dropped without sending closes the channel.
class StartChannel {
 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<StartChannel> channel) : channel_(std::move(channel)) {}
    Sender(Sender&&) = default;
    Sender& operator=(Sender&&) = default;
    ~Sender();
    void ready();
    void fail(AudioError error);

   private:
    std::shared_ptr<StartChannel> channel_;
  };

  enum class State { Pending, Ready, Failed, Closed };
  struct Message {
    State state = State::Pending;
    AudioError error;  // when Failed
  };

  // Blocks until the sender speaks or is dropped.
  Message wait();

 private:
  void put(State state, AudioError error);
  std::mutex lock_;
  std::condition_variable changed_;
  Message message_;
};

// One live source. Move-only; dropping it stops and joins it (stop_audio_source).
struct RunningAudioSource {
  AudioSource source;
  std::shared_ptr<SampleRing> ring;
  std::shared_ptr<LevelCell> level;
  std::shared_ptr<StopFlag> stop;
  std::shared_ptr<SourceTrouble> trouble;
  // Named "audio:<id>"; its stop raises `stop`. Last: stopped and joined before the rest goes.
  thread::NamedThread thread;
};

// Sets the stop flag, joins the thread, drops the shared records.
void stop_audio_source(RunningAudioSource source);

// A session's PCM receiver, called on the mixer thread with one block of 16-bit
// signed little-endian interleaved samples (at the session's rate and channel
// count) per tick that found frames due. Released when the mixer ends.
using AudioSink = std::function<void(std::span<const std::uint8_t> pcm)>;

}  // namespace pelko::audio
