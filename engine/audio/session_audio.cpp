/*
 * Starts a session's audio sources, hands the ones that came up to a mixer thread, and stops
 * everything again. start_audio_capture launches one thread per usable source, then collects each
 * start message, sorting sources into running ones and failures. spawn_audio_mixer takes over that
 * capture, moving the running sources into the mixer thread's closure, so from then on they live
 * and end with that thread. A stop request on a thread reaches its loop through a StopFlag raised
 * by a stop callback.
 */
#include "engine/audio/session_audio.h"

#include "engine/audio/mixer.h"
#include "engine/audio/source.h"
#include "base/fs.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <functional>
#include <ranges>
#include <system_error>
#include <utility>

namespace pelko::audio {

// The non-empty texts joined by "; ".
static std::string join_texts(const std::vector<std::string>& texts) {
  auto said = texts | std::views::filter([](const std::string& text) { return !text.empty(); });
  return fmt::format("{}", fmt::join(said, "; "));
}

// Each source is joined before the next is asked to stop, so the waits add up. The clear removes
// the moved-from shells.
static void stop_in_order(std::vector<RunningAudioSource>& running) {
  for (auto& source : running) stop_audio_source(std::move(source));
  running.clear();
}

AudioCapture& AudioCapture::operator=(AudioCapture&& other) noexcept {
  if (this != &other) {
    // The sources held so far are stopped before the new ones are adopted. Without the self-check
    // above, assigning a capture to itself would stop its own sources.
    stop_in_order(running);
    running = std::move(other.running);
    failures = std::move(other.failures);
  }
  return *this;
}

// After spawn_audio_mixer has moved the sources out, the vector is empty and nothing is stopped
// here.
AudioCapture::~AudioCapture() { stop_in_order(running); }

// Keeps the order and any duplicates; an entry whose id does not parse is dropped without being
// reported as a failure.
std::vector<AudioSource> collect_audio_sources(const std::vector<AudioSource>& sources) {
  std::vector<AudioSource> out;
  for (const auto& source : sources)
    if (parse_audio_source_id(source.id)) out.push_back(source);
  return out;
}

// One source thread started and not yet heard from.
struct Starting {
  // Points into the source list of start_audio_capture, which must outlive this record because the
  // label is read from it after settling.
  const AudioSource* source = nullptr;
  RunningAudioSource running;
  std::shared_ptr<StartChannel> channel;
  std::optional<AudioError> error;  // the thread could not be made
};

static Starting launch(const AudioSource& source, AudioSourceKind kind, std::uint32_t rate, std::uint32_t channels) {
  Starting s;
  s.source = &source;
  auto& running = s.running;
  running.source = source;
  running.ring = std::make_shared<SampleRing>();
  running.level = std::make_shared<LevelCell>(0.0f);
  running.stop = std::make_shared<StopFlag>(false);
  running.trouble = std::make_shared<SourceTrouble>();
  s.channel = std::make_shared<StartChannel>();
  try {
    // Returns without waiting for the source to come up. The sender lives in the closure, so if
    // the thread ends without a message, its destruction closes the channel and settle() does not
    // hang.
    running.thread = thread::NamedThread(
        "audio:" + source.id,
        [sender = StartChannel::Sender(s.channel), kind = std::move(kind), ring = running.ring, level = running.level,
         stop = running.stop, trouble = running.trouble, rate, channels](std::stop_token token) mutable {
          // Must come before the call below, which moves `stop` away; the callback keeps its own
          // copy. If the stop was requested before this line, the constructor runs the callback at
          // once.
          std::stop_callback raise(token, [stop] { stop->store(true); });
          run_audio_source(std::move(sender), std::move(kind), std::move(ring), std::move(level), std::move(stop),
                           std::move(trouble), rate, channels);
        });
  } catch (const std::system_error& e) {
    s.error =
        AudioError{AudioError::Kind::SourceFailed, "could not start the audio thread: " + fs::os_error_text(e.code())};
  }
  return s;
}

// Waits for the start message. None: running.
static std::optional<AudioError> settle(Starting& s, AudioCapture& capture) {
  // Tested before the channel, since no thread exists to report and this error carries the
  // system's reason.
  if (s.error) return s.error;
  auto message = s.channel->wait();
  if (message.state == StartChannel::State::Ready) {
    capture.running.push_back(std::move(s.running));
    return std::nullopt;
  }
  // A thread that did not start ends by itself after its message; joined here, so
  // that none is left behind (it is only tearing down its server connection).
  stop_audio_source(std::move(s.running));
  if (message.state == StartChannel::State::Failed) return message.error;
  return AudioError{AudioError::Kind::SourceFailed, "the audio thread stopped before it started"};
}

std::expected<AudioCapture, AudioStartError> start_audio_capture(const AudioSettings& audio) {
  auto sources = collect_audio_sources(audio.sources);
  if (sources.empty()) return std::unexpected(AudioStartError{"no audio sources are enabled", {}});
  // All at once: a server that answers nothing then costs one start limit, not one per source.
  std::vector<Starting> starting;
  for (const auto& source : sources) {
    auto kind = parse_audio_source_id(source.id);
    if (!kind) continue;
    starting.push_back(launch(source, std::move(*kind), audio.sample_rate, audio.channels));
  }
  AudioCapture capture;
  // Settled in list order, so the running sources keep the order of the settings. One failure does
  // not end the start: with three sources and one failing, the capture holds two running and one
  // failure.
  for (auto& s : starting) {
    if (auto failed = settle(s, capture)) capture.failures.push_back({s.source->label, std::move(*failed)});
  }
  if (!capture.running.empty()) return capture;
  if (capture.failures.empty()) return std::unexpected(AudioStartError{"no audio sources could be opened", {}});
  return std::unexpected(AudioStartError{{}, std::move(capture.failures)});
}

AudioMixer spawn_audio_mixer(AudioCapture capture, std::uint32_t sample_rate, std::uint32_t channels, AudioSink sink,
                             LevelMap& levels) {
  AudioMixer mixer;
  mixer.failures = std::move(capture.failures);
  mixer.stop = std::make_shared<StopFlag>(false);
  mixer.levels = &levels;
  // Has to happen before capture.running is moved into the closure below. The shared pointers let
  // trouble_note() read the texts while the mixer thread owns the sources.
  for (const auto& running : capture.running)
    if (running.trouble) mixer.troubles.emplace_back(running.source.label, running.trouble);
  try {
    // The thread holds `levels` by reference, so the map must outlive it.
    mixer.thread = thread::NamedThread(
        "audio:mixer", [sources = std::move(capture.running), stop = mixer.stop, sink = std::move(sink), channels,
                        sample_rate, &levels](std::stop_token token) mutable {
          std::stop_callback raise(token, [stop] { stop->store(true); });
          run_audio_mixer(std::move(sources), stop, std::move(sink), channels, sample_rate, levels);
        });
  } catch (const std::system_error&) {
    // Silent by design: the session runs without PCM. The sources handed to the
    // failed thread were released (stopped and joined) with its arguments.
  }
  return mixer;
}

std::optional<std::string> AudioMixer::trouble_note() const {
  std::vector<std::string> said;
  // Each text is read once under its own lock. With "Mic" reporting "device missing" and "Game"
  // empty, the note is "Mic: device missing".
  for (const auto& [label, trouble] : troubles)
    if (auto text = trouble->text(); !text.empty()) said.push_back(label + ": " + text);
  if (said.empty()) return std::nullopt;
  return join_texts(said);
}

void stop_audio_mixer(std::optional<AudioMixer> mixer) {
  if (!mixer) return;
  mixer->thread.request_stop();
  if (mixer->thread.joinable()) mixer->thread.join();
  // Cleared after the join, because the mixer thread works with the same map until it ends.
  if (mixer->levels) mixer->levels->clear();
}

}  // namespace pelko::audio
