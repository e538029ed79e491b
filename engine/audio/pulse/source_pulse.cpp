// Source capture through PulseAudio: the "audio:<id>" thread body of source.h.
//
// desktop / mic: one record stream on the default sink's monitor or the default
// source, each fragment appended to the ring as it arrives (holes as silence); a
// change of the server's default reopens it on the new device.
// app / proc: one monitor stream per sink input of the process tree
// (pa_stream_set_monitor_stream), opened and closed as inputs come and go; their
// samples are summed as they arrive, and while nothing plays the ring gets nothing
// (the mixer turns that into silence).
//
// The thread sleeps in its main loop's poll until a fragment or an event arrives, or
// the stop flag wakes it. A lost server or stream tears the connection down; the
// thread then connects again every kRetryEvery until it captures again or is stopped.
#include "engine/audio/source.h"

#include "base/log.h"
#include "engine/audio/pulse/pulse_context.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <utility>

namespace pelko::audio {

namespace {

using namespace pulse;

constexpr pa_usec_t kFragmentUsec =
    static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(kFragment).count());
// The server hands over a fragment in several packets: those already there are taken
// in the same pass.
constexpr int kDrainMost = 64;
// A pass that brought data is followed by a pause (ended early by the stop) up to this
// long since the pass began: what arrives meanwhile waits in the socket and comes in one
// wake, instead of one per packet the server sends.
constexpr auto kPace = std::chrono::milliseconds(40);
// A monitored stream that delivered nothing for this long is taken to be silent.
constexpr auto kQuietAfter = std::chrono::milliseconds(100);

struct CaptureFormat {
  pa_sample_spec spec{};
  pa_channel_map map{};
};

std::expected<CaptureFormat, std::string> capture_format(std::uint32_t rate, std::uint32_t channels) {
  CaptureFormat f;
  f.spec.format = PA_SAMPLE_FLOAT32NE;
  f.spec.rate = rate;
  f.spec.channels = static_cast<std::uint8_t>(channels);
  if (channels == 0 || channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&f.spec))
    return std::unexpected(error_text(PA_ERR_INVALID));
  pa_channel_map_init_extend(&f.map, f.spec.channels, PA_CHANNEL_MAP_DEFAULT);
  return f;
}

pa_buffer_attr fragment_attr(const pa_sample_spec& spec) {
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
  return attr;
}

// Appends `count` samples read from `data` (a fragment, not necessarily aligned; null for a
// hole, which comes as zeros) to `out`.
template <typename Samples>
void append_fragment(Samples& out, const void* data, std::size_t count) {
  const std::size_t at = out.size();
  out.resize(at + count);
  if constexpr (requires { out.data(); }) {
    if (data)
      std::memcpy(out.data() + at, data, count * sizeof(float));
    else
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), 0.0f);
  } else {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < count; ++i) {
      float sample = 0.0f;
      if (bytes) std::memcpy(&sample, bytes + i * sizeof(float), sizeof(float));
      out[at + i] = sample;
    }
  }
}

// Drains every readable fragment of a record stream into `take(data, count)`; `data` is
// null for a hole of `count` samples.
template <typename Take>
void drain_stream(pa_stream* stream, Take&& take) {
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    take(data, bytes / sizeof(float));
    pa_stream_drop(stream);
  }
}

void release_stream(pa_stream*& stream) {
  if (!stream) return;
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  stream = nullptr;
}

// Connects a record stream (already given its callbacks) to `device` and waits until
// it records. Error: the start message's text.
std::string connect_record(PulseConnection& c, pa_stream* stream, const std::string& device,
                           const CaptureFormat& format) {
  auto attr = fragment_attr(format.spec);
  // Never moved by the server: a default change is followed by reopening, and a
  // vanished device ends the stream, which reconnects.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream, device.c_str(), &attr, flags) < 0)
    return "the device rejected the capture format: " + c.last_error();
  auto state = [&] { return pa_stream_get_state(stream); };
  bool settled = c.run_until([&] { return state() == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state()); },
                             Clock::now() + kConnectLimit);
  if (state() == PA_STREAM_READY) return {};
  return "could not start capture: " + (settled ? c.last_error() : error_text(PA_ERR_TIMEOUT));
}

// One open capture on one connection.
class Capture {
 public:
  virtual ~Capture() = default;
  // Error text for the start message; empty once capturing.
  virtual std::string open() = 0;
  // Sleeps until data, an event or a wakeup, and handles what came. False once the
  // capture is lost (the server gone, the stream ended).
  virtual bool pass() = 0;
};

// ---- desktop and microphone -------------------------------------------------

class DeviceCapture final : public Capture {
 public:
  DeviceCapture(PulseConnection& c, const CaptureFormat& format, bool microphone, SampleRing& ring, LevelCell& level)
      : c_(c), format_(format), microphone_(microphone), ring_(ring), level_(level) {}
  ~DeviceCapture() override {
    pa_context_set_subscribe_callback(c_.context(), nullptr, nullptr);
    release_stream(stream_);
  }

  std::string open() override {
    auto device = default_device();
    if (!device) return device.error();
    if (auto error = open_stream(*device); !error.empty()) return error;
    // Following the default is a nicety: without the subscription the source still captures.
    pa_context_set_subscribe_callback(c_.context(), on_event, this);
    (void)wait_success(c_, [&](pa_context_success_cb_t cb, void* data) {
      return pa_context_subscribe(c_.context(), PA_SUBSCRIPTION_MASK_SERVER, cb, data);
    });
    return {};
  }

  bool pass() override {
    c_.iterate(PulseConnection::kUntilEvent);
    c_.drain_ready(kDrainMost);
    // The stream is read once the pass has taken in every packet that came: a read per
    // packet would end in one more empty peek each, and every call into the library
    // costs a system call (its fork check).
    take_fragments();
    // One append (and one wake of the mixer) for what the pass brought.
    if (!pending_.empty()) {
      append_packet(ring_, level_, pending_, false);
      pending_.clear();
    }
    if (!c_.usable() || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return false;
    if (!std::exchange(default_changed_, false)) return true;
    auto device = default_device();
    if (!device || *device == device_) return true;  // a failed query is tried at the next change
    log::info(log::kTarget, "audio: following the default {} to {}", microphone_ ? "input" : "output", *device);
    release_stream(stream_);
    if (!open_stream(*device).empty()) return false;
    std::lock_guard guard(ring_.lock);
    ring_.restarted = true;
    return true;
  }

 private:
  // The device to record: the default source (never a monitor), or the default sink's monitor.
  std::expected<std::string, std::string> default_device() {
    if (microphone_) {
      auto defaults = query_defaults(c_);
      auto source = defaults ? query_source(c_, defaults->source) : std::unexpected(defaults.error());
      if (!source) return std::unexpected("no default audio device: " + source.error());
      // A monitor is somebody's output, not a microphone.
      if (source->is_monitor) return std::unexpected("no default audio device: " + error_text(PA_ERR_NOENTITY));
      return source->name;
    }
    auto sink = query_default_sink(c_);
    if (!sink) return std::unexpected("no default audio device: " + sink.error());
    return sink->monitor_source;
  }

  std::string open_stream(const std::string& device) {
    stream_ = pa_stream_new(c_.context(), microphone_ ? "Microphone capture" : "Desktop capture", &format_.spec,
                            &format_.map);
    if (!stream_) return "could not open the audio device: " + c_.last_error();
    if (auto error = connect_record(c_, stream_, device, format_); !error.empty()) {
      release_stream(stream_);
      return error;
    }
    device_ = device;
    return {};
  }

  // Appends every fragment the stream holds to pending_, holes as zeros.
  void take_fragments() {
    drain_stream(stream_, [&](const void* data, std::size_t count) { append_fragment(pending_, data, count); });
  }

  static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* data) {
    // Queried after the dispatch: a query waits on the main loop, which must not run inside it.
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER)
      static_cast<DeviceCapture*>(data)->default_changed_ = true;
  }

  PulseConnection& c_;
  CaptureFormat format_;
  bool microphone_;
  SampleRing& ring_;
  LevelCell& level_;
  pa_stream* stream_ = nullptr;
  std::string device_;
  bool default_changed_ = false;
  std::vector<float> pending_;  // this pass's samples, holes as zeros
};

// ---- one process tree -------------------------------------------------------

struct Tap {
  std::uint32_t sink = PA_INVALID_INDEX;
  pa_stream* stream = nullptr;
  std::deque<float> queue;
  Clock::time_point last_data{};
};

class ProcessCapture final : public Capture {
 public:
  ProcessCapture(PulseConnection& c, const CaptureFormat& format, std::uint32_t root, SampleRing& ring,
                 LevelCell& level)
      : c_(c), format_(format), root_(root), ring_(ring), level_(level) {}
  ~ProcessCapture() override {
    pa_context_set_subscribe_callback(c_.context(), nullptr, nullptr);
    for (auto& [index, tap] : taps_) release_stream(tap->stream);
  }

  std::string open() override {
    pa_context_set_subscribe_callback(c_.context(), on_event, this);
    auto subscribed = wait_success(c_, [&](pa_context_success_cb_t cb, void* data) {
      return pa_context_subscribe(c_.context(), PA_SUBSCRIPTION_MASK_SINK_INPUT, cb, data);
    });
    if (!subscribed) return activation_error(subscribed.error());
    auto inputs = query_sink_inputs(c_);
    if (!inputs) return activation_error(inputs.error());
    for (const auto& input : *inputs) consider(input);
    return {};
  }

  bool pass() override {
    // Samples held back for a tap that may be going quiet are handed over once it has.
    bool holding = false;
    for (auto& [index, tap] : taps_) holding = holding || !tap->queue.empty();
    c_.iterate(holding ? std::chrono::microseconds(kQuietAfter) : PulseConnection::kUntilEvent);
    c_.drain_ready(kDrainMost);
    if (!c_.usable()) return false;
    examine_pending();
    drop_ended();
    if (sum_ready(block_)) append_packet(ring_, level_, block_, false);
    return true;
  }

 private:
  static std::string activation_error(const std::string& cause) {
    if (cause == error_text(PA_ERR_TIMEOUT)) return "timed out activating process loopback";
    return "process loopback activation failed: " + cause;
  }

  static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* data) {
    auto& self = *static_cast<ProcessCapture*>(data);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    // Queries wait on the main loop, which must not run inside its own dispatch.
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE)
      self.removed_.insert(index);
    else
      self.pending_.insert(index);
  }

  void examine_pending() {
    for (auto index : std::exchange(removed_, {})) {
      pending_.erase(index);
      if (auto it = taps_.find(index); it != taps_.end()) {
        release_stream(it->second->stream);
        taps_.erase(it);
      }
    }
    if (pending_.empty()) return;
    auto inputs = query_sink_inputs(c_);
    if (!inputs) return;  // tried again on the next event
    auto wanted = std::exchange(pending_, {});
    for (const auto& input : *inputs)
      if (wanted.contains(input.index)) consider(input);
  }

  // Opens a tap for a sink input of the tree, or reopens it when it moved sinks.
  void consider(const SinkInputInfo& input) {
    if (!input.pid || !in_process_tree(*input.pid, root_)) return;
    auto it = taps_.find(input.index);
    if (it != taps_.end()) {
      if (it->second->sink == input.sink) return;
      release_stream(it->second->stream);
      taps_.erase(it);
    }
    auto sink = query_sink(c_, input.sink);
    if (!sink) return;
    auto tap = std::make_unique<Tap>();
    tap->sink = input.sink;
    tap->stream = pa_stream_new(c_.context(), "Application capture", &format_.spec, &format_.map);
    if (!tap->stream) return;
    pa_stream_set_monitor_stream(tap->stream, input.index);
    pa_stream_set_read_callback(tap->stream, on_read, tap.get());
    auto attr = fragment_attr(format_.spec);
    if (pa_stream_connect_record(tap->stream, sink->monitor_source.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0) {
      release_stream(tap->stream);
      return;
    }
    taps_[input.index] = std::move(tap);
  }

  static void on_read(pa_stream* s, std::size_t, void* data) {
    auto& tap = *static_cast<Tap*>(data);
    drain_stream(s, [&](const void* fragment, std::size_t count) {
      append_fragment(tap.queue, fragment, count);
      tap.last_data = Clock::now();
    });
    if (tap.queue.size() > kSampleRingCapacity)
      tap.queue.erase(tap.queue.begin(),
                      tap.queue.begin() + static_cast<std::ptrdiff_t>(tap.queue.size() - kSampleRingCapacity));
  }

  void drop_ended() {
    for (auto it = taps_.begin(); it != taps_.end();) {
      if (!PA_STREAM_IS_GOOD(pa_stream_get_state(it->second->stream))) {
        release_stream(it->second->stream);
        it = taps_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Sums the samples every playing tap has delivered so far. A tap that has been
  // quiet for a while (corked, or between sounds) does not hold the others back;
  // gaps in time are the mixer's silence.
  bool sum_ready(std::vector<float>& block) {
    const auto now = Clock::now();
    std::optional<std::size_t> n;
    for (auto& [index, tap] : taps_) {
      if (now - tap->last_data > kQuietAfter) continue;
      n = std::min(n.value_or(tap->queue.size()), tap->queue.size());
    }
    if (!n) {  // every tap quiet: hand over what is left
      for (auto& [index, tap] : taps_) n = std::max(n.value_or(0), tap->queue.size());
    }
    if (!n || *n == 0) return false;
    block.assign(*n, 0.0f);
    for (auto& [index, tap] : taps_) {
      std::size_t take = std::min(*n, tap->queue.size());
      for (std::size_t i = 0; i < take; ++i) block[i] += tap->queue[i];
      tap->queue.erase(tap->queue.begin(), tap->queue.begin() + static_cast<std::ptrdiff_t>(take));
    }
    return true;
  }

  PulseConnection& c_;
  CaptureFormat format_;
  std::uint32_t root_;
  SampleRing& ring_;
  LevelCell& level_;
  std::map<std::uint32_t, std::unique_ptr<Tap>> taps_;
  std::set<std::uint32_t> pending_;
  std::set<std::uint32_t> removed_;
  std::vector<float> block_;
};

AudioError source_failed(std::string account) { return {AudioError::Kind::SourceFailed, std::move(account)}; }

std::optional<std::uint32_t> find_process_by_name(PulseConnection& c, const std::string& name) {
  auto sink = query_default_sink(c);
  if (!sink) return std::nullopt;
  auto inputs = query_sink_inputs(c);
  if (!inputs) return std::nullopt;
  return choose_process_by_name(*inputs, sink->index, name, stream_executable);
}

// A source's connection and capture, made again after each loss.
class SourceRun {
 public:
  SourceRun(AudioSourceKind kind, const CaptureFormat& format, SampleRing& ring, LevelCell& level, StopFlag& stop)
      : kind_(std::move(kind)), format_(format), ring_(ring), level_(level), stop_(stop) {}
  ~SourceRun() { close(); }

  struct Opened {
    std::optional<AudioError> error;  // the start message's error; none when capturing
    bool reached = false;             // the server answered
  };

  // Connects and opens the capture, every wait ending by `deadline` or the stop.
  Opened open(Clock::time_point deadline) {
    close();
    connection_ = std::make_unique<PulseConnection>();
    stop_.on_set([c = connection_.get()] { c->wakeup(); });
    connection_->abandon_when([&stop = stop_] { return stop.load(); });
    connection_->cap_waits(deadline);
    auto& c = *connection_;
    const bool device = std::holds_alternative<DesktopKind>(kind_) || std::holds_alternative<MicrophoneKind>(kind_);
    if (auto connected = c.connect("Pelko Clips", deadline - Clock::now()); !connected) {
      if (device) return {AudioError{AudioError::Kind::NoServer, connected.error()}};
      if (connected.error() == error_text(PA_ERR_TIMEOUT))
        return {source_failed("timed out activating process loopback")};
      return {source_failed("process loopback is unavailable: " + connected.error())};
    }
    if (device) {
      capture_ =
          std::make_unique<DeviceCapture>(c, format_, std::holds_alternative<MicrophoneKind>(kind_), ring_, level_);
    } else {
      if (auto* by_name = std::get_if<ProcessNameKind>(&kind_); by_name && !pid_) {
        pid_ = find_process_by_name(c, by_name->name);
        if (!pid_) return {source_failed(by_name->name + " is not playing any audio right now"), true};
      }
      if (auto* by_id = std::get_if<ProcessIdKind>(&kind_)) pid_ = by_id->pid;
      capture_ = std::make_unique<ProcessCapture>(c, format_, *pid_, ring_, level_);
    }
    if (auto error = capture_->open(); !error.empty()) return {source_failed(std::move(error)), true};
    connection_->cap_waits(std::nullopt);
    return {std::nullopt, true};
  }

  // False once the capture is lost.
  bool pass() {
    const auto began = Clock::now();
    if (!capture_ || !capture_->pass()) return false;
    stop_.wait_for(began + kPace - Clock::now());
    return true;
  }
  bool server_reachable() const { return connection_ && connection_->usable(); }

  void close() {
    capture_.reset();
    stop_.on_set({});
    connection_.reset();
  }

 private:
  AudioSourceKind kind_;
  CaptureFormat format_;
  SampleRing& ring_;
  LevelCell& level_;
  StopFlag& stop_;
  std::optional<std::uint32_t> pid_;  // a process name is looked up once, at the first open
  std::unique_ptr<PulseConnection> connection_;
  std::unique_ptr<Capture> capture_;
};

constexpr const char* kServerGone = "the audio server went away; reconnecting";

// After a loss: tries again every kRetryEvery until the source captures or the stop
// comes; `trouble` says meanwhile why there is no sound.
void recover(SourceRun& run, SampleRing& ring, StopFlag& stop, SourceTrouble& trouble) {
  const bool server_gone = !run.server_reachable();
  run.close();
  trouble.set(server_gone ? kServerGone : "the audio device went away; reopening");
  log::warn(log::kTarget, "audio: {}", trouble.text());
  const auto lost_at = Clock::now();
  while (!stop.wait_for(kRetryEvery)) {
    auto opened = run.open(Clock::now() + kSourceStartLimit);
    if (!opened.error) {
      {
        std::lock_guard guard(ring.lock);
        ring.restarted = true;
      }
      trouble.clear();
      log::info(log::kTarget, "audio: capturing again after {:.1f} s of silence",
                std::chrono::duration<double>(Clock::now() - lost_at).count());
      return;
    }
    // A server that answered: the failure is the source's own account.
    trouble.set(opened.reached ? opened.error->detail + "; retrying" : kServerGone);
    run.close();
  }
}

}  // namespace

void run_audio_source(StartChannel::Sender start, AudioSourceKind kind, std::shared_ptr<SampleRing> ring,
                      std::shared_ptr<LevelCell> level, std::shared_ptr<StopFlag> stop,
                      std::shared_ptr<SourceTrouble> trouble, std::uint32_t sample_rate, std::uint32_t channels) {
  auto format = capture_format(sample_rate, channels);
  if (!format) return start.fail(source_failed("the device rejected the capture format: " + format.error()));
  SourceRun run(std::move(kind), *format, *ring, *level, *stop);
  if (auto opened = run.open(Clock::now() + kSourceStartLimit); opened.error) {
    run.close();
    return start.fail(std::move(*opened.error));
  }
  start.ready();
  while (!stop->load()) {
    if (!run.pass() && !stop->load()) recover(run, *ring, *stop, *trouble);
  }
}

}  // namespace pelko::audio
