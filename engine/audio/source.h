#pragma once
// One source's capture into its ring: the "audio:<id>" thread body. Portable
// contract; the backend is source_pulse.cpp (PulseAudio's client library, also
// served by PipeWire).
//
// Called on its own new thread by start_audio_capture. It opens the source at
// `sample_rate` and `channels` as 32-bit float, then sends exactly one start
// message: ready, or an error text (the thread then ends by itself; its starter
// joins it). After ready it appends every packet to `ring` with append_packet
// until `stop` is set, which it reads at least every few milliseconds; failures
// after ready are never reported (a vanished device just delivers nothing).
//
// Kinds: desktop = monitor of the default output; microphone = the default input
// (a monitor source does not count); process id = every playback stream of that
// process and its descendants, followed as they come and go, summed as they
// arrive (nothing reaches the ring while none plays: the mixer makes that silence); process name = the process of the first playback stream on the default
// output whose executable matches (ASCII case ignored), not corked first, then as
// a process id.
//
// Start-up error texts: "no audio device enumerator: {}", "no default audio device: {}",
// "could not open the audio device: {}", "{} is not playing any audio right now",
// "process loopback is unavailable: {}", "timed out activating process loopback",
// "the device rejected the capture format: {}", "could not start capture: {}".
#include "engine/audio/records.h"

#include <cstdint>
#include <memory>

namespace pelko::audio {

void run_audio_source(StartChannel::Sender start, AudioSourceKind kind, std::shared_ptr<SampleRing> ring,
                      std::shared_ptr<LevelCell> level, std::shared_ptr<StopFlag> stop, std::uint32_t sample_rate,
                      std::uint32_t channels);

}  // namespace pelko::audio
