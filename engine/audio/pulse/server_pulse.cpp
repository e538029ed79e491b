// Listings and volume changes through PulseAudio (server.h).
#include "engine/audio/server.h"

#include "engine/audio/pulse/pulse_context.h"

#include <cmath>
#include <cstring>
#include <memory>

namespace pelko::audio {

namespace {

using namespace pulse;

// Peak-detect streams deliver one value per 1/25 s.
constexpr std::uint32_t kPeakRate = 25;
// Ten periods of kPeakRate (10 × 40 ms), shared by all the probes of one measurement.
constexpr auto kPeakWait = std::chrono::milliseconds(400);

// One measurement in progress. The stream's read callback holds this object's address, so it must
// neither move nor be freed before close_probe. It has no destructor that releases the stream.
struct PeakProbe {
  pa_stream* stream = nullptr;
  // Empty until real samples arrive, so a measured 0.0 differs from no answer yet.
  std::optional<float> peak;
};

// Runs from the main loop while measure_peaks waits, and keeps the largest absolute sample seen
// since the probe was opened.
void read_peak(pa_stream* s, std::size_t, void* data) {
  auto& probe = *static_cast<PeakProbe*>(data);
  for (;;) {
    const void* bytes = nullptr;
    std::size_t n = 0;
    // A length of 0 means the buffer is empty and there is nothing to drop. A hole has null data
    // but a nonzero length, so it goes on to the drop below without setting a peak.
    if (pa_stream_peek(s, &bytes, &n) < 0 || n == 0) return;
    if (bytes) {
      float best = probe.peak.value_or(0.0f);
      // Only whole floats are read: with n = 10, offsets 0 and 4 are taken and the last two bytes
      // ignored. The copy through memcpy avoids assuming that the fragment is aligned.
      for (std::size_t i = 0; i + sizeof(float) <= n; i += sizeof(float)) {
        float v;
        std::memcpy(&v, static_cast<const char*>(bytes) + i, sizeof v);
        v = std::fabs(v);
        if (v > best) best = v;
      }
      probe.peak = best;
    }
    // Peek keeps returning the same fragment until it is dropped, so the loop depends on this to
    // advance.
    pa_stream_drop(s);
  }
}

// Opens a peak-detect stream on `source` (limited to one sink input when given).
std::unique_ptr<PeakProbe> open_probe(PulseConnection& c, const std::string& source,
                                      std::optional<std::uint32_t> input) {
  auto probe = std::make_unique<PeakProbe>();
  pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kPeakRate, 1};
  probe->stream = pa_stream_new(c.context(), "Peak meter", &spec, nullptr);
  if (!probe->stream) return nullptr;
  // Has to precede the connect call, which sends the chosen sink input along with the request.
  if (input) pa_stream_set_monitor_stream(probe->stream, *input);
  pa_stream_set_read_callback(probe->stream, read_peak, probe.get());
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // One mono float per fragment, so a peak is handed over as soon as it exists instead of waiting
  // for a larger fragment to fill.
  attr.fragsize = sizeof(float);
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                              PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
  // This only starts the connection; the stream becomes ready, or fails, while measure_peaks runs
  // the main loop.
  if (pa_stream_connect_record(probe->stream, source.c_str(), &attr, flags) < 0) {
    pa_stream_unref(probe->stream);
    return nullptr;
  }
  return probe;
}

// The callback goes first, so nothing can reach the probe once its owner frees it. Needs the
// connection's context still alive.
void close_probe(PeakProbe& probe) {
  pa_stream_set_read_callback(probe.stream, nullptr, nullptr);
  pa_stream_disconnect(probe.stream);
  pa_stream_unref(probe.stream);
}

// Measures the output's peak and each playing stream's peak at once; unmeasured
// ones keep 0.0.
void measure_peaks(PulseConnection& c, const SinkInfo& sink, OutputView& output,
                   std::vector<std::pair<std::uint32_t, PlaybackView*>>& playing) {
  const std::string& monitor = sink.monitor_source;
  // Each probe is paired with the field that receives its result. The probes are held by pointer
  // because their callbacks keep their addresses, which must survive growth of this vector.
  std::vector<std::pair<std::unique_ptr<PeakProbe>, float*>> probes;
  // A suspended output plays nothing and its monitor would only make us wait.
  if (!sink.suspended)
    if (auto p = open_probe(c, monitor, std::nullopt)) probes.emplace_back(std::move(p), &output.peak);
  for (auto& [input, view] : playing) {
    if (!view->active) continue;  // a corked stream sends nothing to measure
    if (auto p = open_probe(c, monitor, input)) probes.emplace_back(std::move(p), &view->peak);
  }
  // One wait covers all probes, so many streams take no longer than one. A probe counts as
  // finished when it has a peak or its stream has failed; the result is ignored because whatever
  // arrived by the deadline is still used.
  c.run_until(
      [&] {
        for (auto& [probe, out] : probes)
          if (!probe->peak && PA_STREAM_IS_GOOD(pa_stream_get_state(probe->stream))) return false;
        return true;
      },
      Clock::now() + kPeakWait);
  for (auto& [probe, out] : probes) {
    if (probe->peak) *out = *probe->peak;
    close_probe(*probe);
  }
}

std::expected<void, AudioError> connect(PulseConnection& c) {
  if (auto ok = c.connect("Pelko Clips"); !ok)
    return std::unexpected(AudioError{AudioError::Kind::NoServer, ok.error()});
  return {};
}

}  // namespace

// Only a failed connection is an error. Later failures shorten the view instead: without defaults
// it stays empty, without the sink it has at most the input name, and without the stream list it
// has no playing entries.
std::expected<AudioServerView, AudioError> read_audio_server(Peaks peaks) {
  PulseConnection c;
  if (auto ok = connect(c); !ok) return std::unexpected(ok.error());
  AudioServerView view;
  auto defaults = query_defaults(c);
  if (!defaults) return view;

  auto sink = query_sink(c, defaults->sink);
  if (sink) view.output = OutputView{sink->description, average_volume(sink->volume), sink->mute, 0.0f};
  // A monitor set as default source carries an output's sound, so it is not shown as an input.
  if (auto source = query_source(c, defaults->source); source && !source->is_monitor)
    view.input_name = source->description;
  if (!sink) return view;

  std::vector<std::pair<std::uint32_t, PlaybackView*>> inputs;
  if (auto list = query_sink_inputs(c)) {
    view.playing.reserve(list->size());
    for (const auto& input : *list) {
      // Streams on other outputs are left out, as are those without a usable process id, which is
      // what app changes are addressed by.
      if (input.sink != sink->index || !input.pid || *input.pid == 0) continue;
      std::string name = stream_executable(input);
      if (name.empty()) continue;
      view.playing.push_back(
          PlaybackView{*input.pid, std::move(name), !input.corked, average_volume(input.volume), input.mute, 0.0f});
      inputs.emplace_back(input.index, nullptr);
    }
    // Pointers are taken only after the last push_back, so no reallocation can invalidate them.
    // Both vectors gained one entry per accepted stream, so position i means the same stream in
    // each.
    for (std::size_t i = 0; i < inputs.size(); ++i) inputs[i].second = &view.playing[i];
  }
  // Comes last because it writes peaks into the finished view through those pointers. The output
  // is set here, since a missing sink has already returned.
  if (peaks == Peaks::Measure) measure_peaks(c, *sink, *view.output, inputs);
  return view;
}

namespace {

// Also makes the connection, so it expects one that is not connected yet and must come before any
// other request on it.
std::expected<SinkInfo, AudioError> default_output(PulseConnection& c) {
  if (auto ok = connect(c); !ok) return std::unexpected(ok.error());
  auto sink = query_default_sink(c);
  if (!sink) return std::unexpected(AudioError{AudioError::Kind::NoDefaultOutput, sink.error()});
  return std::move(*sink);
}

// The first sink input of `pid` on the default output.
std::expected<SinkInputInfo, AudioError> app_stream(PulseConnection& c, std::uint32_t pid) {
  auto sink = default_output(c);
  if (!sink) return std::unexpected(sink.error());
  auto inputs = query_sink_inputs(c);
  if (!inputs) return std::unexpected(AudioError{AudioError::Kind::NoStreamList, inputs.error()});
  for (const auto& input : *inputs) {
    if (input.sink != sink->index) continue;
    if (input.pid.value_or(0) == pid) {
      // Checked up front so that the caller gets NotAdjustable and not the general failure of the
      // change. The first matching stream decides; later ones of the same process are not looked
      // at.
      if (!input.volume_writable)
        return std::unexpected(AudioError{AudioError::Kind::NotAdjustable, error_text(PA_ERR_NOTSUPPORTED)});
      return input;
    }
  }
  return std::unexpected(AudioError{AudioError::Kind::AppGone, {}});
}

}  // namespace

// Finds the target with `find`, then runs the change `start` makes for it; its
// failure is reported as `failure`.
template <typename Find, typename Start>
std::expected<void, AudioError> change(Find find, AudioError::Kind failure, Start start) {
  // Each change uses a connection of its own, which `find` connects and which closes on return.
  // The target outlives the request because wait_success returns only after its wait is over.
  PulseConnection c;
  auto target = find(c);
  if (!target) return std::unexpected(target.error());
  auto done = wait_success(c, [&](pa_context_success_cb_t cb, void* data) { return start(c, *target, cb, data); });
  if (!done) return std::unexpected(AudioError{failure, done.error()});
  return {};
}

std::expected<void, AudioError> change_output_volume(float level) {
  return change(default_output, AudioError::Kind::OutputVolume,
                [&](PulseConnection& c, const SinkInfo& sink, pa_context_success_cb_t cb, void* data) {
                  // Takes the channel count from the record just read and gives every channel the
                  // same level, so a previous left/right balance is not kept.
                  auto volume = volume_on_every_channel(sink.volume.channels, level);
                  // Addressed by index, so a default that switches after the lookup does not
                  // redirect the change to another output.
                  return pa_context_set_sink_volume_by_index(c.context(), sink.index, &volume, cb, data);
                });
}

std::expected<void, AudioError> change_output_mute(bool muted) {
  return change(default_output, AudioError::Kind::OutputMute,
                [&](PulseConnection& c, const SinkInfo& sink, pa_context_success_cb_t cb, void* data) {
                  return pa_context_set_sink_mute_by_index(c.context(), sink.index, muted ? 1 : 0, cb, data);
                });
}

// Changes one stream, the one app_stream picks, even when the process has several on the default
// output.
std::expected<void, AudioError> change_app_volume(std::uint32_t pid, float level) {
  return change([&](PulseConnection& c) { return app_stream(c, pid); }, AudioError::Kind::AppChange,
                [&](PulseConnection& c, const SinkInputInfo& input, pa_context_success_cb_t cb, void* data) {
                  auto volume = volume_on_every_channel(input.volume.channels, level);
                  return pa_context_set_sink_input_volume(c.context(), input.index, &volume, cb, data);
                });
}

std::expected<void, AudioError> change_app_mute(std::uint32_t pid, bool muted) {
  return change([&](PulseConnection& c) { return app_stream(c, pid); }, AudioError::Kind::AppChange,
                [&](PulseConnection& c, const SinkInputInfo& input, pa_context_success_cb_t cb, void* data) {
                  return pa_context_set_sink_input_mute(c.context(), input.index, muted ? 1 : 0, cb, data);
                });
}

}  // namespace pelko::audio
