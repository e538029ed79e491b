#include "features/session/replay_handler.h"

#include <pthread.h>

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "engine/media/frame_image.h"
#include "base/fs.h"
#include "features/session/clip_files.h"

namespace pelko::session {

using engine::capture::HandlerError;

void ReplayShared::set_last_saved(std::string path) {
  std::lock_guard lock(last_saved_mutex_);
  last_saved_ = std::move(path);
}
void ReplayShared::set_problem(std::optional<std::string> text) {
  std::lock_guard lock(problem_mutex_);
  problem_ = std::move(text);
}
void ReplayShared::end_with(std::string reason) {
  std::lock_guard lock(problem_mutex_);
  problem_ = std::move(reason);
  ended.store(true);
}
void ReplayShared::clear_problem_unless_ended() {
  std::lock_guard lock(problem_mutex_);
  if (!ended.load()) problem_.reset();
}
std::optional<std::string> ReplayShared::last_saved() const {
  std::lock_guard lock(last_saved_mutex_);
  return last_saved_;
}
std::optional<std::string> ReplayShared::problem() const {
  std::lock_guard lock(problem_mutex_);
  return problem_;
}

HandlerError encoder_handler_error(const engine::VideoEncoderError& e) {
  return HandlerError{e.display_text(), e.debug_text()};
}

namespace {

double seconds_between(std::int64_t from, std::int64_t to) { return static_cast<double>(to - from) / 1e7; }

// A save that does not publish its clip leaves no stray thumbnail in the clip folder.
void remove_thumbnail(const std::filesystem::path& thumbnail) {
  std::error_code ec;
  std::filesystem::remove(thumbnail, ec);
}

}  // namespace

std::expected<std::unique_ptr<ReplayHandler>, HandlerError> ReplayHandler::create(ReplayHandlerSettings settings) {
  std::unique_ptr<ReplayHandler> handler(new ReplayHandler(std::move(settings)));
  auto first = handler->new_segment();
  if (!first) return std::unexpected(encoder_handler_error(first.error()));
  handler->segments_.push_back(std::move(*first));
  return handler;
}

ReplayHandler::~ReplayHandler() { discard_segments(); }

std::expected<Segment, engine::VideoEncoderError> ReplayHandler::new_segment() {
  auto encoder = settings_.factory->create_memory_encoder(settings_.encoder);
  if (!encoder) return std::unexpected(encoder.error());
  return Segment{std::move(*encoder), settings_.clock->monotonic_100ns(), 0};
}

void ReplayHandler::discard_segments() {
  while (!segments_.empty()) {
    discard_encoder(std::move(segments_.front().encoder));
    segments_.pop_front();
  }
}

std::expected<void, HandlerError> ReplayHandler::on_closed() {
  discard_segments();
  if (!settings_.shared->stop.load()) settings_.shared->end_with("the captured window was closed");
  return {};
}

std::expected<void, HandlerError> ReplayHandler::fail(HandlerError error) {
  settings_.shared->end_with(error.message);
  return std::unexpected(std::move(error));
}

void ReplayHandler::feed_audio(std::span<const std::uint8_t> pcm) {
  for (auto& s : segments_) (void)s.encoder->send_audio_buffer(pcm);
}

void ReplayHandler::serve_save(const engine::Frame& frame) {
  auto& shared = *settings_.shared;
  // Marked at once, so a request arriving meanwhile is refused instead of starting a second save.
  shared.saving.store(true);
  auto thumb = settings_.clip_folder /
               fmt::format("replay-thumb-{}.jpg", unix_time_ms(settings_.clock->wall_now()));
  (void)engine::save_frame_image(frame, thumb);
  if (segments_.empty()) {
    remove_thumbnail(thumb);
    shared.saving.store(false);  // lapses
    return;
  }
  Segment taken = std::move(segments_.front());
  segments_.pop_front();
  auto fresh = new_segment();
  if (!fresh) {
    discard_encoder(std::move(taken.encoder));
    remove_thumbnail(thumb);
    shared.set_problem(fresh.error().display_text());
    shared.saving.store(false);
    return;
  }
  segments_.push_back(std::move(*fresh));
  SaveJob job;
  job.encoder = std::move(taken.encoder);
  job.frames = taken.frames;
  job.clip_folder = settings_.clip_folder;
  job.target_name = settings_.target_name;
  job.kind = settings_.kind;
  job.process = settings_.process;
  job.thumbnail_path = thumb;
  job.shared = settings_.shared;
  job.duration_secs = seconds_between(taken.started_at, settings_.clock->monotonic_100ns());
  job.width = settings_.encoder.width;
  job.height = settings_.encoder.height;
  job.fps = settings_.encoder.fps;
  job.hevc = settings_.encoder.hevc;
  job.clock = settings_.clock;
  try {
    std::thread([job = std::move(job)]() mutable {
      pthread_setname_np(pthread_self(), "replay:save");
      save_replay_clip(std::move(job));
    }).detach();
  } catch (const std::system_error& e) {
    remove_thumbnail(thumb);
    shared.set_problem(fs::os_error_text(e.code()));
    shared.saving.store(false);
  }
}

std::expected<void, HandlerError> ReplayHandler::deliver(const engine::Frame& frame) {
  const auto& p = settings_.encoder;
  if (static_cast<std::uint32_t>(frame.width) == p.width && static_cast<std::uint32_t>(frame.height) == p.height) {
    for (auto& s : segments_) {
      if (auto r = s.encoder->send_frame(frame); !r) return std::unexpected(encoder_handler_error(r.error()));
      ++s.frames;
    }
    return {};
  }
  if (!scaler_ || scaler_->input_width != static_cast<std::uint32_t>(frame.width) ||
      scaler_->input_height != static_cast<std::uint32_t>(frame.height) || scaler_->output_width != p.width ||
      scaler_->output_height != p.height) {
    auto scaler = engine::create_frame_scaler(frame, p.width, p.height);
    if (!scaler) return std::unexpected(HandlerError::text(scaler.error()));
    scaler_ = std::move(*scaler);
  }
  auto scaled = engine::scale_frame(*scaler_, frame);
  if (!scaled) return std::unexpected(HandlerError::text(scaled.error()));
  for (auto& s : segments_) {
    if (auto r = s.encoder->send_frame_buffer(*scaled, frame.system_relative_time); !r)
      return std::unexpected(encoder_handler_error(r.error()));
    ++s.frames;
  }
  return {};
}

std::expected<void, HandlerError> ReplayHandler::on_frame_arrived(const engine::Frame& frame,
                                                                   engine::capture::FrameControl& control) {
  auto& shared = *settings_.shared;
  if (shared.stop.load()) {
    discard_segments();
    control.stop();
    return {};
  }
  // A request accepted just before the running save marked itself waits for that save
  // to end: never two saves at once.
  if (!shared.saving.load(std::memory_order_acquire) && shared.save_requested.exchange(false)) serve_save(frame);

  const std::int64_t w = settings_.window_100ns;
  auto now = settings_.clock->monotonic_100ns();
  if (segments_.empty() || (segments_.size() == 1 && now - segments_.front().started_at >= w)) {
    auto seg = new_segment();
    if (!seg) return fail(encoder_handler_error(seg.error()));
    segments_.push_back(std::move(*seg));
  }
  if (segments_.size() >= 2 && now - segments_.front().started_at >= 2 * w) {
    discard_encoder(std::move(segments_.front().encoder));
    segments_.pop_front();
  }

  if (auto r = deliver(frame); !r) return fail(std::move(r.error()));

  shared.frames.fetch_add(1);
  now = settings_.clock->monotonic_100ns();
  shared.buffered_ms.store(segments_.empty() ? 0
                                             : static_cast<std::uint64_t>((now - segments_.front().started_at) / 10'000));
  std::uint64_t bytes = 0;
  for (const auto& s : segments_) bytes += s.encoder->stream_size();
  shared.bytes.store(bytes);
  return {};
}

void save_replay_clip(SaveJob job) {
  auto& shared = *job.shared;
  auto outcome = [&]() -> std::expected<std::filesystem::path, std::string> {
    if (job.frames == 0) return std::unexpected(std::string("the buffer was empty"));
    if (auto r = job.encoder->finish(); !r) return std::unexpected(r.error().display_text());
    if (job.encoder->stream_size() == 0) return std::unexpected(std::string("the buffer was empty"));
    auto date = clip_date_text(job.clock->local_now());
    auto base = unique_base_name(job.clip_folder, clip_name(job.target_name, "Replay"), date);
    auto clip = job.clip_folder / (base + ".mp4");
    if (auto w = job.encoder->write_stream(clip); !w) return std::unexpected(w.error());
    ClipMeta meta{job.target_name, job.kind, job.process, job.width, job.height, job.fps,
                  job.hevc ? "HEVC" : "H.264", job.duration_secs, unix_time_ms(job.clock->wall_now())};
    (void)fs::write_file_atomic(job.clip_folder / (base + ".json"), write_clip_meta(meta));
    std::error_code ec;
    if (std::filesystem::exists(job.thumbnail_path, ec))
      std::filesystem::rename(job.thumbnail_path, job.clip_folder / (base + ".jpg"), ec);
    return clip;
  }();
  remove_thumbnail(job.thumbnail_path);  // gone once renamed; else a failure's leftover
  discard_encoder(std::move(job.encoder));
  if (outcome) {
    shared.set_last_saved(fs::display_path(*outcome));
    shared.clear_problem_unless_ended();
  } else {
    shared.set_problem(fmt::format("could not save the clip: {}", outcome.error()));
  }
  shared.saving.store(false, std::memory_order_release);
}

}  // namespace pelko::session
