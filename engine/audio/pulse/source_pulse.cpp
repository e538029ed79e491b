// Source capture through PulseAudio: the "audio:<id>" thread body of source.h.
//
// desktop / mic: one record stream on the default sink's monitor or the default
// source, each fragment appended to the ring as it arrives (holes as silence).
// app / proc: one monitor stream per sink input of the process tree
// (pa_stream_set_monitor_stream), opened and closed as inputs come and go; their
// samples are summed as they arrive, and while nothing plays the ring gets nothing
// (the mixer turns that into silence).
#include "engine/audio/source.h"

#include "engine/audio/pulse/pulse_context.h"

#include <utility>
#include <cstring>
#include <map>
#include <set>

namespace pelko::audio {

namespace {

using namespace pulse;

constexpr auto kPass = std::chrono::microseconds(4000);
constexpr pa_usec_t kFragmentUsec = 10000;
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

// Drains every readable fragment of a record stream into `take(samples, hole)`.
template <typename Take>
void drain_stream(pa_stream* stream, std::vector<float>& scratch, Take&& take) {
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    std::size_t count = bytes / sizeof(float);
    scratch.resize(count);
    if (data) std::memcpy(scratch.data(), data, count * sizeof(float));  // fragments need not be aligned
    else std::fill(scratch.begin(), scratch.end(), 0.0f);
    take(std::span<const float>(scratch), data == nullptr);
    pa_stream_drop(stream);
  }
}

bool stopping(const StopFlag& stop) { return stop.load(); }

// ---- desktop and microphone -------------------------------------------------

struct DeviceCapture {
  SampleRing* ring;
  LevelCell* level;
  std::vector<float> scratch;
};

void run_device(StartChannel::Sender& start, bool microphone, PulseConnection& c, const CaptureFormat& format,
                SampleRing& ring, LevelCell& level, const StopFlag& stop) {
  std::string device;
  if (microphone) {
    auto defaults = query_defaults(c);
    auto source = defaults ? query_source(c, defaults->source) : std::unexpected(defaults.error());
    if (!source) return start.fail("no default audio device: " + source.error());
    // A monitor is somebody's output, not a microphone.
    if (source->is_monitor) return start.fail("no default audio device: " + error_text(PA_ERR_NOENTITY));
    device = source->name;
  } else {
    auto sink = query_default_sink(c);
    if (!sink) return start.fail("no default audio device: " + sink.error());
    device = sink->monitor_source;
  }

  pa_stream* stream = pa_stream_new(c.context(), microphone ? "Microphone capture" : "Desktop capture", &format.spec,
                                    &format.map);
  if (!stream) return start.fail("could not open the audio device: " + c.last_error());
  DeviceCapture sinkstate{&ring, &level, {}};
  pa_stream_set_read_callback(
      stream,
      [](pa_stream* s, std::size_t, void* data) {
        auto& d = *static_cast<DeviceCapture*>(data);
        drain_stream(s, d.scratch, [&](std::span<const float> samples, bool hole) {
          append_packet(*d.ring, *d.level, samples, hole);
        });
      },
      &sinkstate);
  auto attr = fragment_attr(format.spec);
  auto release = [&] {
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  };
  // The device is the one that was the default at the start; it is not followed
  // to another when the default changes.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream, device.c_str(), &attr, flags) < 0) {
    start.fail("the device rejected the capture format: " + c.last_error());
    return release();
  }
  auto state = [&] { return pa_stream_get_state(stream); };
  bool settled = c.run_until([&] { return state() == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state()); },
                             Clock::now() + kConnectLimit);
  if (state() != PA_STREAM_READY) {
    start.fail("could not start capture: " + (settled ? c.last_error() : error_text(PA_ERR_TIMEOUT)));
    return release();
  }
  start.ready();
  while (!stopping(stop)) c.iterate(kPass);
  release();
}

// ---- one process tree -------------------------------------------------------

struct Tap {
  std::uint32_t sink = PA_INVALID_INDEX;
  pa_stream* stream = nullptr;
  std::deque<float> queue;
  Clock::time_point last_data{};
  std::vector<float> scratch;
};

class ProcessCapture {
 public:
  ProcessCapture(PulseConnection& c, const CaptureFormat& format, std::uint32_t root)
      : c_(c), format_(format), root_(root) {}
  ~ProcessCapture() {
    pa_context_set_subscribe_callback(c_.context(), nullptr, nullptr);
    for (auto& [index, tap] : taps_) close(*tap);
  }

  // Error text for the start message, empty when following has begun.
  std::string begin() {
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

  void run(SampleRing& ring, LevelCell& level, const StopFlag& stop) {
    std::vector<float> block;
    while (!stopping(stop)) {
      c_.iterate(kPass);
      examine_pending();
      drop_ended();
      if (sum_ready(block)) append_packet(ring, level, block, false);
    }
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
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) self.removed_.insert(index);
    else self.pending_.insert(index);
  }

  void examine_pending() {
    for (auto index : std::exchange(removed_, {})) {
      pending_.erase(index);
      if (auto it = taps_.find(index); it != taps_.end()) {
        close(*it->second);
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
      close(*it->second);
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
      close(*tap);
      return;
    }
    taps_[input.index] = std::move(tap);
  }

  static void on_read(pa_stream* s, std::size_t, void* data) {
    auto& tap = *static_cast<Tap*>(data);
    drain_stream(s, tap.scratch, [&](std::span<const float> samples, bool) {
      tap.queue.insert(tap.queue.end(), samples.begin(), samples.end());  // holes arrive as zeros
      tap.last_data = Clock::now();
    });
    if (tap.queue.size() > kSampleRingCapacity)
      tap.queue.erase(tap.queue.begin(), tap.queue.begin() + static_cast<std::ptrdiff_t>(tap.queue.size() - kSampleRingCapacity));
  }

  void drop_ended() {
    for (auto it = taps_.begin(); it != taps_.end();) {
      if (!PA_STREAM_IS_GOOD(pa_stream_get_state(it->second->stream))) {
        close(*it->second);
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

  static void close(Tap& tap) {
    if (!tap.stream) return;
    pa_stream_set_read_callback(tap.stream, nullptr, nullptr);
    pa_stream_disconnect(tap.stream);
    pa_stream_unref(tap.stream);
    tap.stream = nullptr;
  }

  PulseConnection& c_;
  CaptureFormat format_;
  std::uint32_t root_;
  std::map<std::uint32_t, std::unique_ptr<Tap>> taps_;
  std::set<std::uint32_t> pending_;
  std::set<std::uint32_t> removed_;
};

std::optional<std::uint32_t> find_process_by_name(PulseConnection& c, const std::string& name) {
  auto sink = query_default_sink(c);
  if (!sink) return std::nullopt;
  auto inputs = query_sink_inputs(c);
  if (!inputs) return std::nullopt;
  return choose_process_by_name(*inputs, sink->index, name, stream_executable);
}

}  // namespace

void run_audio_source(StartChannel::Sender start, AudioSourceKind kind, std::shared_ptr<SampleRing> ring,
                      std::shared_ptr<LevelCell> level, std::shared_ptr<StopFlag> stop, std::uint32_t sample_rate,
                      std::uint32_t channels) {
  const bool device = std::holds_alternative<DesktopKind>(kind) || std::holds_alternative<MicrophoneKind>(kind);
  PulseConnection c;
  if (auto connected = c.connect("Pelko Clips"); !connected) {
    if (device) return start.fail("no audio device enumerator: " + connected.error());
    if (connected.error() == error_text(PA_ERR_TIMEOUT)) return start.fail("timed out activating process loopback");
    return start.fail("process loopback is unavailable: " + connected.error());
  }
  auto format = capture_format(sample_rate, channels);
  if (!format) return start.fail("the device rejected the capture format: " + format.error());

  if (device) return run_device(start, std::holds_alternative<MicrophoneKind>(kind), c, *format, *ring, *level, *stop);

  std::uint32_t pid = 0;
  if (auto* by_id = std::get_if<ProcessIdKind>(&kind)) {
    pid = by_id->pid;
  } else {
    const auto& name = std::get<ProcessNameKind>(kind).name;
    auto found = find_process_by_name(c, name);
    if (!found) return start.fail(name + " is not playing any audio right now");
    pid = *found;
  }
  ProcessCapture capture(c, *format, pid);
  if (auto error = capture.begin(); !error.empty()) return start.fail(std::move(error));
  start.ready();
  capture.run(*ring, *level, *stop);
}

}  // namespace pelko::audio
