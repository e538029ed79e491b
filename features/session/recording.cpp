#include "features/session/recording.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>

#include "base/fs.h"
#include "base/log.h"
#include "engine/audio/mixer.h"
#include "engine/audio/session_audio.h"
#include "engine/capture/capture.h"
#include "engine/media/frame_image.h"
#include "features/session/clip_files.h"
#include "features/session/frame_fit.h"
#include "features/session/replay_handler.h"
#include "features/session/session_services.h"
#include "features/session/sessions.h"

namespace pelko::session {

using capture::HandlerError;

void remove_failed_recording_files(const RecordingHandlerSettings& settings) {
  if (!settings.shared->file_created.load()) return;
  std::error_code ec;
  std::filesystem::remove(settings.path, ec);
  std::filesystem::remove(settings.thumbnail_path, ec);
}

std::expected<std::unique_ptr<RecordingHandler>, HandlerError> RecordingHandler::create(
    const RecordingHandlerSettings& settings) {
  auto encoder = settings.factory->create_file_encoder(settings.encoder, settings.path);
  if (!encoder) return std::unexpected(HandlerError::encoder(encoder.error()));
  std::unique_ptr<RecordingHandler> h(new RecordingHandler());
  settings.shared->file_created.store(true);
  h->encoder_ = std::move(*encoder);
  h->thumbnail_path_ = settings.thumbnail_path;
  h->shared_ = settings.shared;
  h->clock_ = settings.clock ? settings.clock : system_session_clock();
  h->width_ = settings.encoder.width;
  h->height_ = settings.encoder.height;
  h->fps_ = settings.encoder.fps;
  h->sample_rate_ = settings.encoder.sample_rate;
  h->block_align_ = settings.encoder.channels * 2;
  return h;
}

void RecordingShared::end_with(Problem reason, std::int64_t at) {
  std::lock_guard lock(problem_mutex_);
  if (problem_) return;
  problem_ = std::move(reason);
  ended_at.store(at);
}

std::optional<Problem> RecordingShared::problem() const {
  std::lock_guard lock(problem_mutex_);
  return problem_;
}

std::expected<void, HandlerError> RecordingHandler::on_closed() {
  // The window closed (no stop was asked for): the recording ends here, and says so.
  if (encoder_ && !shared_->stop.load()) shared_->end_with("the captured window was closed", clock_->monotonic_100ns());
  auto finished = finish_file();
  if (!finished)
    shared_->end_with(problem_of(finished.error(), "could not finalise the recording: "), clock_->monotonic_100ns());
  return finished;
}

std::expected<void, HandlerError> RecordingHandler::finish_file() {
  auto encoder = std::move(encoder_);
  if (!encoder) return {};
  // A still screen sent no frame for a while: the held picture lasts until now, so the
  // video spans the time recorded, as the audio does.
  const std::int64_t interval = 10'000'000 / std::max<std::uint32_t>(fps_, 1);
  const std::int64_t stopped_at = shared_->stopped_at.load();
  const std::int64_t ended_at = shared_->ended_at.load();
  const std::int64_t end = (ended_at != 0     ? ended_at
                            : stopped_at != 0 ? stopped_at
                                              : clock_->monotonic_100ns()) -
                           interval;
  // (void): a refused repeat only ends the video at its last frame; finishing still counts.
  if (last_frame_at_ && end > *last_frame_at_ + interval) (void)encoder->repeat_last_frame(end);
  if (auto r = encoder->finish(); !r) return std::unexpected(HandlerError::encoder(r.error()));
  return {};
}

void RecordingHandler::feed_audio(std::span<const std::uint8_t> pcm, std::int64_t mixed_at) {
  if (!encoder_ || failed_) return;
  // (void) below: a block the encoder refuses is lost; the mixer's thread has nobody to
  // tell, and the video goes on.
  if (audio_aligned_ || sample_rate_ == 0 || block_align_ == 0) {
    (void)encoder_->send_audio_buffer(pcm);
    return;
  }
  if (!early_audio_at_)
    early_audio_at_ = audio::first_block_heard_at(mixed_at, pcm.size() / block_align_, sample_rate_);
  early_audio_.insert(early_audio_.end(), pcm.begin(), pcm.end());
  if (first_frame_at_) return send_aligned_audio();
  // Until the first frame, a second of it is plenty: the rest would be cut anyway.
  const std::size_t second = std::size_t{sample_rate_} * block_align_;
  if (early_audio_.size() > second) {
    const std::size_t cut = early_audio_.size() - second;
    early_audio_.erase(early_audio_.begin(), early_audio_.begin() + static_cast<std::ptrdiff_t>(cut));
    *early_audio_at_ += audio_ticks(cut);
  }
}

std::int64_t RecordingHandler::audio_ticks(std::size_t bytes) const {
  return static_cast<std::int64_t>(bytes / block_align_) * 10'000'000 / sample_rate_;
}

// The encoder counts audio from its first sample and video from its first frame: the
// waiting audio is made to start at the first frame, by silence before it or by cutting
// what was heard earlier (then the next block, which follows it, is cut on).
void RecordingHandler::send_aligned_audio() {
  const std::int64_t lead = *early_audio_at_ - *first_frame_at_;
  log::debug(log::kTarget,
             "recording audio aligned: first frame at {}, first sample at {}, lead {:.1f} ms, {} bytes waiting",
             *first_frame_at_, *early_audio_at_, static_cast<double>(lead) / 1e4, early_audio_.size());
  const auto lead_frames = static_cast<std::int64_t>(static_cast<__int128>(lead) * sample_rate_ / 10'000'000);
  if (lead_frames >= 0) {
    std::vector<std::uint8_t> silence(static_cast<std::size_t>(lead_frames) * block_align_, 0);
    if (!silence.empty()) (void)encoder_->send_audio_buffer(silence);
  } else {
    const std::size_t cut = std::min(static_cast<std::size_t>(-lead_frames) * block_align_, early_audio_.size());
    early_audio_.erase(early_audio_.begin(), early_audio_.begin() + static_cast<std::ptrdiff_t>(cut));
    *early_audio_at_ += audio_ticks(cut);
    if (early_audio_.empty()) return;
  }
  (void)encoder_->send_audio_buffer(early_audio_);
  early_audio_ = {};
  audio_aligned_ = true;
}

std::expected<void, HandlerError> RecordingHandler::on_frame_arrived(const engine::Frame& frame,
                                                                     capture::FrameControl& control) {
  auto handled = handle_frame(frame, control);
  // The capture ends with the error (a full disk, say): the status tells, and the sound
  // stops where the picture did.
  if (!handled && !failed_) {
    failed_ = true;
    shared_->end_with(problem_of(handled.error(), "the recording stopped: "), clock_->monotonic_100ns());
  }
  return handled;
}

std::expected<void, HandlerError> RecordingHandler::handle_frame(const engine::Frame& frame,
                                                                 capture::FrameControl& control) {
  if (shared_->stop.load()) {
    auto closed = on_closed();
    if (!closed) return closed;
    control.stop();
    return {};
  }
  if (thumbnail_path_) {
    auto path = std::move(*thumbnail_path_);
    thumbnail_path_.reset();
    // The recording's replies have no field for it, so the log says it.
    if (auto r = media::save_frame_image(frame, path); !r)
      log::warn(log::kTarget, "the recording's thumbnail {} was not written: {}", fs::display_path(path),
                r.error().message);
  }
  if (!encoder_ || failed_) return {};
  if (auto r = send_fitted_frame(*encoder_, scaler_, frame, width_, height_); !r) return r;
  last_frame_at_ = frame.system_relative_time;
  if (!first_frame_at_) {
    first_frame_at_ = frame.system_relative_time;
    if (early_audio_at_) send_aligned_audio();
  }
  shared_->frames.fetch_add(1);
  return {};
}

struct Sessions::RecordingSession {
  std::filesystem::path path;
  std::string target_name;
  std::string process;
  std::string codec;
  std::optional<audio::AudioMixer> mixer;
  std::optional<Problem> audio_note;
  std::int64_t started_at = 0;
  std::shared_ptr<capture::SharedHandler> handler;
  std::shared_ptr<RecordingShared> shared;
  std::optional<capture::CaptureControl> capture;
  std::uint64_t created_at_ms = 0;
  std::uint32_t width = 0, height = 0, fps = 0;
  TargetKind kind = TargetKind::Display;
};

void Sessions::SlotDeleter::operator()(RecordingSession* session) const { delete session; }

namespace {

double seconds_since(SessionClock& clock, std::int64_t from) {
  return static_cast<double>(clock.monotonic_100ns() - from) / 1e7;
}

std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace

bool Sessions::is_recording_active() {
  std::lock_guard lock(recording_mutex_);
  return recording_ != nullptr;
}

std::expected<RecordingStarted, StartError> Sessions::start_recording(const std::string& target_id) {
  if (is_recording_active()) return std::unexpected(std::string("a recording is already running"));
  auto plan = plan_session(target_id, settings_.load());
  if (!plan) return std::unexpected(plan.error());
  const auto& settings = plan->settings;
  const auto& target = plan->target;
  const auto& clock = clock_;
  const auto date = clip_date_text(clock->local_now());
  auto folder = settings_.clip_directory();
  if (!folder) return std::unexpected(folder.error());
  const auto base = unique_base_name(*folder, clip_name(target.target_name, "Recording"), date);
  const auto path = *folder / (base + ".mp4");

  auto audio = start_session_audio_with_note(settings.audio);
  auto note = start_audio_note(audio);
  if (note && audio.error) note->lead_with("Recording without audio. ");
  auto shared = std::make_shared<RecordingShared>();

  RecordingHandlerSettings hs;
  hs.path = path;
  hs.thumbnail_path = *folder / (base + ".jpg");
  hs.shared = shared;
  hs.encoder = encoder_params(plan->width, plan->height, plan->fps, settings, plan->hevc, audio.capture.has_value());
  hs.factory = factory_;
  hs.clock = clock_;

  auto control = start_session_capture<RecordingHandler>(*plan, hs);
  if (!control) {
    remove_failed_recording_files(hs);
    return std::unexpected(control.error());
  }
  auto handler = control->handler();
  auto mixer =
      spawn_session_mixer<RecordingHandler>(std::move(audio.capture), settings.audio, handler, clock_, levels_);
  std::unique_ptr<RecordingSession, SlotDeleter> started(new RecordingSession);
  auto& session = *started;
  session.path = path;
  session.target_name = target.target_name;
  session.process = target.process;
  session.codec = plan->hevc ? "HEVC" : "H.264";
  session.mixer = std::move(mixer);
  session.audio_note = note;
  session.started_at = clock->monotonic_100ns();
  session.created_at_ms = unix_time_ms(clock->wall_now());
  session.handler = handler;
  session.shared = shared;
  session.capture = std::move(*control);
  session.width = plan->width;
  session.height = plan->height;
  session.fps = plan->fps;
  session.kind = target.kind;
  {
    std::lock_guard lock(recording_mutex_);
    recording_ = std::move(started);
  }
  cues_.play(cues::SoundCue::RecordingStarted);

  return RecordingStarted{target_id,    target.target_name, fs::display_path(path),        plan->width,
                          plan->height, plan->fps,          plan->hevc ? "HEVC" : "H.264", note};
}

namespace {

// Seconds recorded: up to the stop, or to where the recording ended by itself.
double recorded_secs(SessionClock& clock, const RecordingShared& shared, std::int64_t started_at) {
  const std::int64_t ended_at = shared.ended_at.load();
  return ended_at != 0 ? static_cast<double>(ended_at - started_at) / 1e7 : seconds_since(clock, started_at);
}

}  // namespace

std::expected<RecordingStopped, StopError> Sessions::stop_recording() {
  std::unique_ptr<RecordingSession, SlotDeleter> session;
  {
    std::lock_guard lock(recording_mutex_);
    session.swap(recording_);
  }
  if (!session) return std::unexpected(std::string("no recording is running"));
  session->shared->stopped_at.store(clock_->monotonic_100ns());
  const double duration = recorded_secs(*clock_, *session->shared, session->started_at);
  audio::stop_audio_mixer(std::move(session->mixer));
  session->shared->stop.store(true);
  auto capture = std::move(session->capture);
  session->capture.reset();
  // A capture that ended with an error (a full disk) still leaves its file: what can be
  // finished is, and the error is the reply.
  std::optional<StopError> failure;
  if (auto stopped = capture->stop(); !stopped) failure = std::move(stopped.error());
  {
    std::lock_guard lock(session->handler->mutex);
    if (session->handler->handler) {
      auto closed = session->handler->as<RecordingHandler>().on_closed();
      if (!closed && !failure) failure = problem_of(closed.error(), "could not finalise the recording: ");
    }
  }
  const auto frames = session->shared->frames.load();
  std::error_code ec;
  auto size = std::filesystem::file_size(session->path, ec);
  if (ec || size == 0) {
    if (failure) return std::unexpected(std::move(*failure));
    return std::unexpected(fmt::format("the encoder produced no data for {}", fs::display_path(session->path)));
  }
  ClipMeta meta{session->target_name,  session->kind == TargetKind::Window ? "window" : "display",
                session->process,      session->width,
                session->height,       session->fps,
                session->codec,        duration,
                session->created_at_ms};
  // The file plays without its sidecar; the reply has no field for it, so the log says it.
  if (auto w = fs::write_file_atomic(with_extension(session->path, "json"), write_clip_meta(meta)); !w)
    log::warn(log::kTarget, "the recording {} was saved without its sidecar: {}", fs::display_path(session->path),
              w.error());
  if (failure) return std::unexpected(std::move(*failure));
  cues_.play(cues::SoundCue::RecordingStopped);
  return RecordingStopped{fs::display_path(session->path),
                          session->target_name,
                          duration,
                          frames,
                          static_cast<std::uint64_t>(size),
                          duration == 0 ? 0.0 : static_cast<double>(frames) / duration};
}

RecordingStatus Sessions::recording_status() {
  std::lock_guard lock(recording_mutex_);
  auto& slot = recording_;
  if (!slot) return {};
  // A recording that ended by itself stands still where it ended, and says why.
  // The problem first: end_with stores the end under the same lock, so a status that
  // tells why the recording ended also stands where it ended.
  RecordingStatus status;
  status.problem = slot->shared->problem();
  status.elapsed_secs = recorded_secs(*clock_, *slot->shared, slot->started_at);
  status.frames = slot->shared->frames.load();
  status.recording = true;
  status.target_name = slot->target_name;
  status.path = fs::display_path(slot->path);
  status.live_fps = status.elapsed_secs == 0 ? 0.0 : static_cast<double>(status.frames) / status.elapsed_secs;
  status.size_bytes = file_size_or_zero(slot->path);
  status.audio_note = current_audio_note(slot->audio_note, slot->mixer);
  return status;
}

}  // namespace pelko::session
