#include "engine/audio/mixer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

namespace pelko::audio {

std::uint64_t frames_due(double elapsed_seconds, std::uint32_t sample_rate) {
  double frames = std::floor(elapsed_seconds * static_cast<double>(sample_rate));
  if (!(frames > 0.0)) return 0;
  if (frames >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(frames);
}

std::int64_t first_block_heard_at(std::int64_t mixed_at, std::uint64_t frames, std::uint32_t sample_rate) {
  if (sample_rate == 0) return mixed_at;
  return mixed_at - static_cast<std::int64_t>(2 * frames * 10'000'000 / sample_rate);
}

std::int16_t to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  float y = std::clamp(x, -1.0f, 1.0f);
  return static_cast<std::int16_t>(y * 32767.0f);
}

static float source_gain(const AudioSource& source) {
  if (source.muted || !(source.volume > 0.0f)) return 0.0f;  // NaN volume mixes as silence
  return std::min(source.volume, 2.0f);
}

// Sources that deliver without gaps: their rings run dry only when delivery stalls.
static bool delivers_without_gaps(const AudioSource& source) {
  const auto kind = parse_audio_source_id(source.id);
  return kind && (std::holds_alternative<DesktopKind>(*kind) || std::holds_alternative<MicrophoneKind>(*kind));
}

static void put_level(LevelTable& table, const std::string& id, float value) {
  for (auto& [key, level] : table) {
    if (key == id) {
      level = value;
      return;
    }
  }
  table.emplace_back(id, value);
}

MixerCore::MixerCore(std::span<RunningAudioSource> sources, std::uint32_t channels, std::uint32_t sample_rate,
                     LevelMap& levels)
    : sources_(sources),
      channels_(channels),
      rate_(sample_rate),
      levels_(levels),
      least_left_(sources.size(), std::numeric_limits<std::size_t>::max()),
      owed_(sources.size(), 0),
      margin_(sources.size(), 0) {
  for (const auto& running : sources_) gapless_.push_back(delivers_without_gaps(running.source));
}

void MixerCore::advance_to(std::uint64_t due, const AudioSink& sink) {
  // After a stall the backlog goes out in pieces so no block needs more than a
  // second's buffers; the total still follows the clock exactly.
  const std::uint64_t max_block = std::max<std::uint64_t>(1, std::uint64_t{rate_} * kMaxBlockSeconds);
  while (due > produced_) {
    std::uint64_t frames = std::min(due - produced_, max_block);
    mix_block(frames, sink);
    produced_ += frames;
  }
}

void MixerCore::mix_block(std::uint64_t frames, const AudioSink& sink) {
  const std::size_t samples = static_cast<std::size_t>(frames) * channels_;
  mix_.assign(samples, 0.0f);
  LevelTable levels;
  // Once a second, what every block of that second left in a ring is latency nobody
  // needed (an underflow's silence had pushed the source later): it goes, down to a margin.
  settle_frames_ += frames;
  const bool settle = settle_frames_ >= rate_;
  if (settle) settle_frames_ = 0;
  const std::size_t least_margin = std::size_t{rate_} / 200 * channels_;  // 5 ms
  for (std::size_t index = 0; index < sources_.size(); ++index) {
    auto& running = sources_[index];
    const float gain = source_gain(running.source);
    if (running.ring) {
      std::lock_guard guard(running.ring->lock);
      auto& ring = running.ring->samples;
      // What a source captured before the mixer started is stale: the first block takes
      // the older of the newest two blocks (the other is the cushion for jitter), so it
      // was heard two blocks before now. Later, up to four blocks ride out jitter.
      auto& owed = owed_[index];
      // A source that began afresh is not late for the silence that covered its gap.
      if (std::exchange(running.ring->restarted, false)) owed = 0;
      auto drop = [&](std::size_t count) {
        ring.erase(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(count));
        owed -= std::min(owed, count);
      };
      const std::size_t keep = produced_ == 0 ? 2 * samples : std::max(4 * samples, margin_[index] + 2 * samples);
      if (ring.size() > keep) drop(ring.size() - keep);
      // Late samples that an underflow's silence already stood for, from what this block
      // does not need.
      if (owed > 0 && ring.size() > samples) drop(std::min(owed, ring.size() - samples));
      const std::size_t n = std::min(ring.size(), samples);
      for (std::size_t i = 0; i < n; ++i) mix_[i] = ring[i] * gain + mix_[i];
      ring.erase(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(n));
      if (n < samples && produced_ > 0 && gapless_[index])
        owed = std::min(owed + (samples - n), std::size_t{rate_} / 5 * channels_);
      // The first block's cushion is the lag its timing assumed: settling keeps it.
      if (produced_ == 0) margin_[index] = std::max(least_margin, ring.size());
      auto& least = least_left_[index];
      least = std::min(least, ring.size());
      if (settle) {
        if (least > margin_[index]) drop(least - margin_[index]);
        least = std::numeric_limits<std::size_t>::max();
      }
    }
    float level = 0.0f;
    if (running.level) {
      level = running.level->load(std::memory_order_relaxed);
      running.level->store(level * 0.82f, std::memory_order_relaxed);
    }
    put_level(levels, running.source.id, running.source.muted ? 0.0f : level);
  }
  levels_.publish(std::move(levels));

  bytes_.clear();
  bytes_.reserve(samples * 2);
  for (float x : mix_) {
    auto v = static_cast<std::uint16_t>(to_pcm16(x));
    bytes_.push_back(static_cast<std::uint8_t>(v & 0xFF));
    bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  if (sink && !bytes_.empty()) sink(bytes_);
}

void run_audio_mixer(std::vector<RunningAudioSource> sources, std::shared_ptr<StopFlag> stop, AudioSink sink,
                     std::uint32_t channels, std::uint32_t sample_rate, LevelMap& levels) {
  {
    // Woken by each source's append and by the stop; without either, silence still
    // follows the clock at kIdleTick.
    auto doorbell = std::make_shared<Doorbell>();
    for (auto& source : sources) {
      if (!source.ring) continue;
      std::lock_guard guard(source.ring->lock);
      source.ring->doorbell = doorbell;
    }
    stop->on_set([doorbell] { doorbell->ring(); });
    MixerCore core(sources, channels, sample_rate, levels);
    using Clock = std::chrono::steady_clock;
    const auto opened = Clock::now();
    std::optional<Clock::time_point> start;
    while (!stop->load()) {
      doorbell->wait_for(kIdleTick);
      const auto now = Clock::now();
      if (!start) {
        // The first block is half of what the fullest ring holds, at most kFirstBlockMost:
        // the other half is the cushion that rides out the sources' jitter (and the lag
        // the sound has at a cut). It waits (a while at most) until a ring holds two.
        std::size_t held = 0;
        for (auto& source : sources) {
          if (!source.ring || channels == 0) continue;
          std::lock_guard guard(source.ring->lock);
          held = std::max(held, source.ring->samples.size() / channels);
        }
        const auto most = static_cast<std::size_t>(std::uint64_t{sample_rate} * kFirstBlockMost.count() / 1000);
        if (held < 2 * most && now - opened < kFirstBlockWait) continue;
        const auto first = held > 0 ? std::min(held / 2, most)
                                    : frames_due(std::chrono::duration<double>(now - opened).count(), sample_rate);
        start = now - std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(static_cast<double>(first) / std::max(sample_rate, 1u)));
      }
      std::chrono::duration<double> elapsed = now - *start;
      core.advance_to(frames_due(elapsed.count(), sample_rate), sink);
    }
    stop->on_set({});
  }
  for (auto& source : sources) stop_audio_source(std::move(source));
  sources.clear();
  sink = nullptr;
}

}  // namespace pelko::audio
