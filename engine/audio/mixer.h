#pragma once
// The mixer thread and its arithmetic.
//
// run_audio_mixer is the "audio:mixer" thread body: each time a source appends (or
// kIdleTick after the last block when none does) it works out by the monotonic
// clock how many frames fell due, mixes that many samples from each
// source's ring (gain = 0 when muted, else volume clamped to 0..2), converts them
// to 16-bit PCM and calls the sink, then publishes the levels to the LevelMap it was
// given (which outlives the thread). The first block is half of what the fullest ring
// holds (at most kFirstBlockMost; it waits up to kFirstBlockWait for twice that), and the
// clock counts from one such block before it. It keeps only the newest two blocks' worth
// of each ring (older samples were captured before the mixer ran) and mixes the older of
// them, so its first sample was heard two blocks' length before the sink gets it; later
// blocks keep up to four blocks' worth (at least the first block's cushion and two
// blocks), for jitter. An underflow mixes silence. A desktop or microphone source delivers
// without gaps, so what it delivers after an underflow is late by that silence: as much
// (at most 200 ms) is dropped from what the next blocks do not need, and the source keeps
// its time. Once a second the part of a ring that no block of the second needed is
// dropped, down to what the first block left (at least 5 ms), so the lag stays what the
// first block's timing assumed. A ring marked restarted
// (its source captures afresh after a gap) owes nothing.
// MixerCore is that arithmetic without the clock and the sleep, so it can be driven
// by tests.
//
// Locks: the mixer takes each ring's lock in turn, then the level map's lock, then
// whatever the sink takes, never two at once.
#include "engine/audio/level_map.h"
#include "engine/audio/records.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace pelko::audio {

// The longest the mixer waits for a source before it sends what fell due anyway.
inline constexpr auto kIdleTick = std::chrono::milliseconds(80);
// The first block's most frames, and the longest it waits for a ring to hold twice that.
inline constexpr auto kFirstBlockMost = std::chrono::milliseconds(10);
inline constexpr auto kFirstBlockWait = std::chrono::milliseconds(500);

// floor(elapsed × rate) as a frame count; negative or NaN gives 0, beyond the
// range the largest count.
std::uint64_t frames_due(double elapsed_seconds, std::uint32_t sample_rate);

// When the first sample of the mixer's first block was heard (monotonic 100 ns), given
// when the block was mixed and its length in frames: two blocks' length before.
std::int64_t first_block_heard_at(std::int64_t mixed_at, std::uint64_t frames, std::uint32_t sample_rate);

// x clamped to −1..1, times 32767, truncated toward zero; NaN gives 0.
std::int16_t to_pcm16(float x);

class MixerCore {
 public:
  // A stall longer than this is delivered in several blocks of at most this size.
  static constexpr std::uint64_t kMaxBlockSeconds = 1;

  MixerCore(std::span<RunningAudioSource> sources, std::uint32_t channels, std::uint32_t sample_rate, LevelMap& levels);

  // Delivers every frame that fell due up to `due` (total since the start) to the
  // sink, in blocks of at most kMaxBlockSeconds, publishing the levels per block.
  void advance_to(std::uint64_t due, const AudioSink& sink);
  std::uint64_t frames_produced() const { return produced_; }

 private:
  void mix_block(std::uint64_t frames, const AudioSink& sink);

  std::span<RunningAudioSource> sources_;
  std::uint32_t channels_;
  std::uint32_t rate_;
  LevelMap& levels_;
  std::uint64_t produced_ = 0;
  std::uint64_t settle_frames_ = 0;      // since the last settling
  std::vector<std::size_t> least_left_;  // per source, the least a block left since then
  std::vector<std::size_t> owed_;        // per source, samples an underflow's silence stood for
  std::vector<std::size_t> margin_;      // per source, what settling keeps: the first block's cushion
  std::vector<bool> gapless_;            // per source: desktop or microphone
  std::vector<float> mix_;
  std::vector<std::uint8_t> bytes_;
};

// The thread body. On leaving (stop flag seen at the top of a pass) it stops and
// joins every source in list order, then releases the sink.
void run_audio_mixer(std::vector<RunningAudioSource> sources, std::shared_ptr<StopFlag> stop, AudioSink sink,
                     std::uint32_t channels, std::uint32_t sample_rate, LevelMap& levels);

}  // namespace pelko::audio
