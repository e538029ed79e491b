#pragma once
// A session's audio: the configured sources as running capture threads, the
// mixer thread that turns them into PCM for the session's sink, and the stop.
//
// Every function here runs on the thread that starts or stops the session (the
// command thread) and blocks: start_audio_capture while the sources start (all at
// once, each within kSourceStartLimit), stop_audio_mixer until the mixer and every
// source thread are joined. Never call stop_audio_mixer while holding a lock the
// sink takes: the mixer may be waiting for it inside the sink.
//
// Session order: collect_audio_sources on the loaded settings; when it yields any,
// start_audio_capture; start the capture; then spawn_audio_mixer with the session's
// sink and the program's LevelMap; at stop, stop_audio_mixer. A session that fails
// after start_audio_capture just drops its AudioCapture (its sources are stopped and
// joined).
#include "engine/audio/audio_settings.h"
#include "engine/audio/level_map.h"
#include "engine/audio/records.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelko::audio {

// A source that did not start, and why.
struct SourceFailure {
  std::string label;
  AudioError error;
  friend bool operator==(const SourceFailure&, const SourceFailure&) = default;
};

// Why no source started: each source's failure, or (none listed) the capture's own `text`.
struct AudioStartError {
  std::string text;
  std::vector<SourceFailure> failures;  // settings order
};

struct AudioCapture {
  std::vector<RunningAudioSource> running;  // settings order
  std::vector<SourceFailure> failures;      // settings order

  AudioCapture() = default;
  AudioCapture(AudioCapture&&) = default;
  AudioCapture& operator=(AudioCapture&&) noexcept;
  ~AudioCapture();  // stops and joins the running sources in list order
};

struct AudioMixer {
  std::vector<SourceFailure> failures;  // taken over from the AudioCapture
  std::shared_ptr<StopFlag> stop;
  LevelMap* levels = nullptr;  // where the mixer publishes; cleared at stop
  // Each running source's label and what it says while it is not capturing.
  std::vector<std::pair<std::string, std::shared_ptr<SourceTrouble>>> troubles;

  // "{label}: {trouble}" for each source that is not capturing now, joined by "; ";
  // none while every source captures. Any thread.
  std::optional<std::string> trouble_note() const;

  // "audio:mixer"; empty when it could not be created. Its stop raises `stop`; dropping
  // the mixer stops and joins it like stop_audio_mixer, without touching the level map.
  thread::NamedThread thread;
};

// The entries whose id is a source, unchanged and in order (muted ones included).
std::vector<AudioSource> collect_audio_sources(const std::vector<AudioSource>& sources);

// Starts one thread per collected source, all at once, at the settings' sample rate
// and channel count, and waits for each; a source that fails to start is joined.
// Errors: the text "no audio sources are enabled"; when none started, their failures (or
// the text "no audio sources could be opened").
std::expected<AudioCapture, AudioStartError> start_audio_capture(const AudioSettings& audio);

// Hands the running sources and the sink to a new "audio:mixer" thread, which publishes
// to `levels` (it must outlive the mixer).
AudioMixer spawn_audio_mixer(AudioCapture capture, std::uint32_t sample_rate, std::uint32_t channels, AudioSink sink,
                             LevelMap& levels);

// Sets the stop flag, joins the mixer (which stops and joins its sources and
// releases the sink) and empties its level map. None: nothing.
void stop_audio_mixer(std::optional<AudioMixer> mixer);

}  // namespace pelko::audio
