/*
 * Starts, stops, reports on and requests saves from the one replay buffer, kept in the replay_
 * slot under replay_mutex_. A start plans the session, checks memory, opens the audio and starts
 * the capture, then attaches the mixer and the ticker to its handler. From there sound and ticks
 * reach the handler under its own mutex, while ReplayShared carries save requests in and progress
 * out. A stop empties the slot, then ends the ticker, serves a pending save, and stops the mixer
 * and the capture, in that order.
 */
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "engine/capture/capture.h"
#include "engine/audio/session_audio.h"
#include "features/session/clip_files.h"
#include "features/session/output_rules.h"
#include "features/session/sound_cues.h"
#include "features/session/replay_handler.h"
#include "features/session/session_services.h"
#include "features/session/sessions.h"
#include "features/settings/settings.h"

namespace pelko::session {

namespace {

// The product is taken in 64 bits: 4,194,304 pages of 4,096 bytes give 17,179,869,184. sysconf
// returns -1 on failure, which gives 0 here instead of a huge unsigned number.
std::uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && page_size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) : 0;
}

// The buffer's clock: ticks the handler so that a still screen still saves and rotates.
class ReplayTicker {
 public:
  static constexpr auto kPeriod = std::chrono::milliseconds(100);

  explicit ReplayTicker(std::shared_ptr<capture::SharedHandler> handler)
      : handler_(std::move(handler)), thread_("replay:tick", [this] { run(); }) {}
  ReplayTicker(const ReplayTicker&) = delete;
  ReplayTicker& operator=(const ReplayTicker&) = delete;
  ~ReplayTicker() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    // wait_for returns the predicate's value: false after 100 ms without a quit, which runs one
    // tick, and true once quit_ is set, which ends the loop without waiting out the period.
    while (!wake_.wait_for(lock, kPeriod, [this] { return quit_; })) {
      // mutex_ is free during the tick, so the destructor can set quit_ while on_tick is busy; its
      // join then waits for that tick to end.
      lock.unlock();
      {
        std::lock_guard handler_lock(handler_->mutex);
        if (handler_->handler) handler_->as<ReplayHandler>().on_tick();
      }
      lock.lock();
    }
  }

  std::shared_ptr<capture::SharedHandler> handler_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool quit_ = false;
  // Declared last: its thread may enter run() at once and needs the members above already
  // constructed.
  thread::NamedThread thread_;
};

}  // namespace

// start_replay fills this by position, so the order of fields must match there. Destruction runs
// in reverse, which joins the ticker before the capture goes.
struct Sessions::ReplaySession {
  std::string target_name;
  std::optional<audio::AudioMixer> mixer;
  std::shared_ptr<ReplayShared> shared;
  capture::CaptureControl capture;
  std::uint32_t window_secs = 0;
  std::unique_ptr<ReplayTicker> ticker;
  std::optional<Problem> audio_note;  // the sources that did not open

  // A save asked for just before the stop: the running save is let finish first
  // (never two at once), then the request is served from the held picture. A save
  // thread clears `saving` as its last step, so its end is what is waited for.
  void serve_last_request(ReplaySaves& saves) {
    if (!shared->save_requested.load()) return;
    (void)saves.wait_idle(std::chrono::seconds(2));
    const auto& handler = capture.handler();
    std::lock_guard lock(handler->mutex);
    if (handler->handler) handler->as<ReplayHandler>().serve_pending_save();
  }
};

void Sessions::SlotDeleter::operator()(ReplaySession* session) const { delete session; }

std::expected<ReplayStatus, StartError> Sessions::start_replay(const std::string& target_id) {
  {
    std::lock_guard lock(replay_mutex_);
    if (replay_) return std::unexpected(std::string("the replay buffer is already running"));
  }
  if (is_recording_active())
    return std::unexpected(std::string("stop the recording first; both cannot encode at once"));
  auto plan = plan_session(target_id, settings_.load());
  if (!plan) return std::unexpected(plan.error());
  const auto& settings = plan->settings;
  // Before anything starts: a buffer that outgrows the memory takes the machine down with it.
  const auto holds = replay_memory_bytes(settings.replay_seconds, saturating_mul(settings.bitrate_mbps, 1'000'000),
                                         saturating_mul(settings.audio.bitrate_kbps, 1000));
  if (auto fits = check_replay_memory(settings.replay_seconds, settings.bitrate_mbps, holds, physical_memory_bytes());
      !fits)
    return std::unexpected(fits.error());
  auto session_audio = start_session_audio_with_note(settings.audio);
  // Read before the capture is moved out below, since the note may come from its list of failed
  // sources. Failed audio does not stop the start; it is kept as a note for the status.
  auto audio_note = start_audio_note(session_audio);
  std::optional<audio::AudioCapture> audio_capture = std::move(session_audio.capture);
  auto shared = std::make_shared<ReplayShared>();
  auto folder = settings_.clip_directory();
  if (!folder) return std::unexpected(folder.error());

  ReplayHandlerSettings hs;
  hs.clip_folder = *folder;
  hs.target_name = plan->target.target_name;
  hs.kind = plan->target.kind == TargetKind::Window ? "window" : "display";
  hs.process = plan->target.process;
  // At least 5 seconds, in units of 100 ns: 30 gives 300,000,000 and 3 gives 50,000,000. The cast
  // comes before the multiplication because 32 bits would overflow from 430 seconds on.
  hs.window_100ns = static_cast<std::int64_t>(std::max<std::uint32_t>(settings.replay_seconds, 5)) * 10'000'000;
  hs.shared = shared;
  hs.encoder = encoder_params(plan->width, plan->height, plan->fps, settings, plan->hevc, audio_capture.has_value());
  hs.factory = factory_;
  hs.clock = clock_;
  // Plain pointers to members of Sessions, which must outlive the handler.
  hs.saves = &saves_;
  hs.discarder = &discarder_;

  auto control = start_session_capture<ReplayHandler>(*plan, std::move(hs));
  if (!control) return std::unexpected(control.error());
  auto mixer =
      spawn_session_mixer<ReplayHandler>(std::move(audio_capture), settings.audio, control->handler(), clock_, levels_);
  auto ticker = std::make_unique<ReplayTicker>(control->handler());
  {
    std::lock_guard lock(replay_mutex_);
    replay_.reset(new ReplaySession{plan->target.target_name, std::move(mixer), shared, std::move(*control),
                                    settings.replay_seconds, std::move(ticker), std::move(audio_note)});
  }
  cues_.play(cues::SoundCue::ReplayStarted);
  return replay_status_snapshot();
}

std::expected<void, StopError> Sessions::stop_replay() {
  std::unique_ptr<ReplaySession, SlotDeleter> session;
  {
    std::lock_guard lock(replay_mutex_);
    // Only the swap needs the lock: status calls do not wait for the teardown, and a second stop
    // finds an empty slot and succeeds.
    session.swap(replay_);
  }
  if (!session) return {};
  // Destroying the ticker joins a thread that takes the handler's lock, so this must not run with
  // that lock held.
  session->ticker.reset();
  session->serve_last_request(saves_);
  session->shared->stop.store(true);
  audio::stop_audio_mixer(std::move(session->mixer));
  auto stopped = session->capture.stop();
  session.reset();
  if (!stopped) return std::unexpected(stopped.error());
  return {};
}

std::expected<void, std::string> Sessions::request_replay_save() {
  // Held to the end, so a stop cannot take the session away between the checks and the request.
  std::lock_guard lock(replay_mutex_);
  auto& slot = replay_;
  if (!slot) return std::unexpected(std::string("the replay buffer is not running"));
  auto& shared = *slot->shared;
  // A buffer that has ended still accepts a save as long as its footage is kept.
  if (shared.ended.load() && !shared.footage_kept.load())
    return std::unexpected(std::string("the replay buffer has stopped"));
  if (shared.saving.load()) return std::unexpected(std::string("a clip is already being saved"));
  // The clip goes where the page lists clips now, made again if it was deleted; a
  // folder that cannot be made is said before anything is taken from the buffer.
  auto folder = settings_.clip_directory();
  if (!folder) return std::unexpected(fmt::format("could not save the clip: {}", folder.error()));
  // Set before the flag, so that whoever sees the request finds its folder in place.
  shared.set_save_folder(std::move(*folder));
  shared.save_requested.store(true);
  cues_.play(cues::SoundCue::SaveRequested);
  return {};
}

ReplayStatus Sessions::replay_status_snapshot() {
  std::lock_guard lock(replay_mutex_);
  auto& slot = replay_;
  // Without a session the window comes from the current settings; a running one reports the value
  // it started with, whatever the settings say since.
  if (!slot) return ReplayStatus{.window_secs = settings_.load().replay_seconds};
  const auto& shared = *slot->shared;
  // `saving` first: a save clears it only after recording its outcome.
  const bool saving = shared.saving.load(std::memory_order_acquire);
  ReplayStatus status;
  status.last_saved = shared.last_saved();
  status.problem = shared.problem();
  // Missing sound is said while nothing graver is.
  if (!status.problem) status.problem = current_audio_note(slot->audio_note, slot->mixer);
  status.running = true;
  status.target_name = slot->target_name;
  status.buffered_secs = static_cast<double>(shared.buffered_ms.load()) / 1000.0;
  status.window_secs = slot->window_secs;
  status.bytes = shared.bytes.load();
  status.frames = shared.frames.load();
  status.saving = saving;
  return status;
}

bool Sessions::is_replay_running() {
  std::lock_guard lock(replay_mutex_);
  return replay_ != nullptr;
}

}  // namespace pelko::session
