#pragma once
// One source's capture into its ring: the "audio:<id>" thread body. Portable
// contract; the backend is source_pulse.cpp (PulseAudio's client library, also
// served by PipeWire).
//
// Called on its own new thread by start_audio_capture. It opens the source at
// `sample_rate` and `channels` as 32-bit float, then sends exactly one start
// message: ready, or an error (the thread then ends by itself; its starter
// joins it); every wait of the start ends within kSourceStartLimit, so a server that
// answers nothing costs that much once. After ready it appends every packet to `ring`
// with append_packet until `stop` is set; it sleeps until data or the stop comes
// (the stop wakes it through StopFlag::on_set). Fragments are kFragment long; after a
// pass the source rests until a fragment has passed since it began (the stop ends
// the rest), so it and the mixer wake once per fragment.
//
// After ready, nothing ends the thread but the stop. When the server goes away (killed,
// restarted) or the stream ends, it says why in `trouble`, connects again every
// kRetryEvery, reopens the source on the then-default device, marks the ring restarted
// and clears `trouble`; the mixer fills the gap with silence. A desktop or microphone
// source follows the default device when it changes.
//
// Kinds: desktop = monitor of the default output; microphone = the default input
// (a monitor source does not count); process id = every playback stream of that
// process and its descendants, followed as they come and go, summed as they
// arrive (nothing reaches the ring while none plays: the mixer makes that silence); process name = the process of the first playback stream on the default
// output whose executable matches (ASCII case ignored), not corked first, then as
// a process id.
//
// Start-up errors: NoServer for a desktop or microphone source whose server cannot be
// reached (the server's text as detail), else SourceFailed with these texts:
// "no default audio device: {}", "could not open the audio device: {}",
// "{} is not playing any audio right now",
// "process loopback is unavailable: {}", "timed out activating process loopback",
// "the device rejected the capture format: {}", "could not start capture: {}".
#include "engine/audio/records.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace pelko::audio {

inline constexpr auto kSourceStartLimit = std::chrono::milliseconds(1500);
inline constexpr auto kRetryEvery = std::chrono::milliseconds(250);
inline constexpr auto kFragment = std::chrono::milliseconds(40);

void run_audio_source(StartChannel::Sender start, AudioSourceKind kind, std::shared_ptr<SampleRing> ring,
                      std::shared_ptr<LevelCell> level, std::shared_ptr<StopFlag> stop,
                      std::shared_ptr<SourceTrouble> trouble, std::uint32_t sample_rate, std::uint32_t channels);

}  // namespace pelko::audio
