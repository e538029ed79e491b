#include "features/session/replay_handler.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/fs.h"
#include "base/log.h"
#include "base/thread.h"
#include "engine/audio/mixer.h"
#include "engine/media/frame_image.h"
#include "features/session/clip_files.h"
#include "features/session/frame_fit.h"

namespace pelko::session {

using capture::HandlerError;

void ReplayShared::set_last_saved(std::string path) {
  std::lock_guard lock(last_saved_mutex_);
  last_saved_ = std::move(path);
}
void ReplayShared::set_problem(std::optional<Problem> problem) {
  std::lock_guard lock(problem_mutex_);
  problem_ = std::move(problem);
}
void ReplayShared::end_with(Problem reason) {
  std::lock_guard lock(problem_mutex_);
  problem_ = reason;
  end_reason_ = std::move(reason);
  ended.store(true);
}
void ReplayShared::clear_problem_unless_ended() {
  std::lock_guard lock(problem_mutex_);
  problem_ = end_reason_;
}
void ReplayShared::set_problem_unless_ended(Problem problem) {
  std::lock_guard lock(problem_mutex_);
  if (!ended.load()) problem_ = std::move(problem);
}
std::optional<std::string> ReplayShared::last_saved() const {
  std::lock_guard lock(last_saved_mutex_);
  return last_saved_;
}
std::optional<Problem> ReplayShared::problem() const {
  std::lock_guard lock(problem_mutex_);
  return problem_;
}
void ReplayShared::set_save_folder(std::filesystem::path folder) {
  std::lock_guard lock(save_folder_mutex_);
  save_folder_ = std::move(folder);
}
std::optional<std::filesystem::path> ReplayShared::save_folder() const {
  std::lock_guard lock(save_folder_mutex_);
  return save_folder_;
}

namespace {

double seconds_between(std::int64_t from, std::int64_t to) { return static_cast<double>(to - from) / 1e7; }

// A still screen: no frame for this long and the tick keeps time instead.
constexpr std::int64_t kStillAfter = 2'000'000;  // 200 ms
// How long a save waits for the encoder to code what came before it.
constexpr auto kDrainWait = std::chrono::milliseconds(1000);

}  // namespace

std::expected<std::unique_ptr<ReplayHandler>, HandlerError> ReplayHandler::create(ReplayHandlerSettings settings) {
  if (!settings.saves || !settings.discarder)
    return std::unexpected(HandlerError::text("the replay buffer has no owner for its save and discard threads"));
  std::unique_ptr<ReplayHandler> handler(new ReplayHandler(std::move(settings)));
  auto encoder = handler->settings_.factory->create_replay_encoder(handler->settings_.encoder, handler->packets_);
  if (!encoder) return std::unexpected(HandlerError::encoder(encoder.error()));
  handler->encoder_ = std::move(*encoder);
  auto first = handler->new_segment();
  if (!first) return std::unexpected(HandlerError::encoder(first.error()));
  handler->segments_.push_back(std::move(*first));
  return handler;
}

ReplayHandler::~ReplayHandler() { discard_segments(); }

std::expected<Segment, media::VideoEncoderError> ReplayHandler::new_segment() {
  if (auto r = encoder_->request_key_frame(); !r) return std::unexpected(r.error());
  return Segment{settings_.clock->monotonic_100ns(), std::nullopt, 0};
}

void ReplayHandler::discard_segments() {
  segments_.clear();
  settings_.discarder->discard(std::move(encoder_));
}

std::int64_t ReplayHandler::now() const { return closed_at_.value_or(settings_.clock->monotonic_100ns()); }

std::expected<void, HandlerError> ReplayHandler::on_closed() {
  auto& shared = *settings_.shared;
  if (shared.stop.load() || !encoder_) {
    discard_segments();
    return {};
  }
  // The moment the game went away is the one a player wants: the encoder stays to code
  // what it was sent and to write clips of it; only the stop lets it go.
  closed_at_ = settings_.clock->monotonic_100ns();
  settle_lent();
  shared.footage_kept.store(!segments_.empty() || lent_.has_value());
  shared.end_with("the captured window was closed");
  serve_pending_save();
  update_figures(*closed_at_);
  return {};
}

void ReplayHandler::settle_lent() {
  if (!lent_ || !lent_outcome_) return;
  const int state = lent_outcome_->state.load(std::memory_order_acquire);
  if (state == SaveOutcome::Running) return;
  if (state == SaveOutcome::Failed && encoder_) segments_.push_front(std::move(*lent_));
  lent_.reset();
  lent_outcome_.reset();
}

std::expected<void, HandlerError> ReplayHandler::fail(HandlerError error) {
  settings_.shared->end_with(problem_of(error));
  return std::unexpected(std::move(error));
}

void ReplayHandler::feed_audio(std::span<const std::uint8_t> pcm, std::int64_t mixed_at) {
  if (!encoder_ || closed_at_) return;
  const auto& p = settings_.encoder;
  const std::uint32_t block_align = p.channels * 2;
  if (!audio_started_ && block_align > 0) {
    encoder_->audio_heard_from(audio::first_block_heard_at(mixed_at, pcm.size() / block_align, p.sample_rate));
    audio_started_ = true;
  }
  // (void): a block the encoder refuses is lost; the mixer's thread has nobody to tell,
  // and the video goes on.
  (void)encoder_->send_audio_buffer(pcm);
}

namespace {

std::expected<std::string, std::string> jpeg_of(const engine::Frame& picture) {
  auto jpeg = media::encode_frame_image(picture);
  if (!jpeg) return std::unexpected(std::move(jpeg.error().message));
  return std::move(*jpeg);
}

// The encoder's last picture as a JPEG (a still screen's tick, the close): copied now,
// coded by whoever takes the result, the save thread, off the handler's lock.
std::future<std::expected<std::string, std::string>> last_picture_jpeg(const ReplayEncoder& encoder,
                                                                       std::uint32_t width, std::uint32_t height) {
  return std::async(std::launch::deferred,
                    [picture = encoder.last_picture_bgra(), w = static_cast<int>(width),
                     h = static_cast<int>(height)]() -> std::expected<std::string, std::string> {
                      if (picture.empty()) return std::unexpected(std::string("no picture yet"));
                      return jpeg_of(engine::Frame{picture.data(), w, h, w * 4, 0});
                    });
}

}  // namespace

void ReplayHandler::serve_save(const engine::Frame* frame) {
  auto& shared = *settings_.shared;
  settle_lent();
  if (segments_.empty() || !encoder_ || lent_) return;  // lapses (a lent segment: its save still runs)
  // Marked at once, so a request arriving meanwhile is refused instead of starting a second save.
  shared.saving.store(true);
  const auto folder = shared.save_folder().value_or(settings_.clip_folder);
  const auto at = now();
  SaveJob job;
  Segment taken = std::move(segments_.front());
  segments_.pop_front();
  // After the close nothing more comes: the next save takes what is left.
  if (!closed_at_) {
    auto fresh = new_segment();
    if (!fresh) {
      segments_.push_front(std::move(taken));  // the footage stays for the next try
      shared.set_problem(Problem({}, fresh.error()));
      shared.saving.store(false);
      return;
    }
    segments_.push_back(std::move(*fresh));
  }
  job.packets = packets_;
  job.start = taken.first_frame.value_or(at);
  packets_->hold_from(job.start);
  job.cut = at;
  job.drain = encoder_->drain_point();
  job.writer = encoder_->clip_writer();
  job.frames = taken.frames;
  job.clip_folder = folder;
  job.target_name = settings_.target_name;
  job.kind = settings_.kind;
  job.process = settings_.process;
  job.shared = settings_.shared;
  job.duration_secs = seconds_between(taken.started_at, at);
  job.width = settings_.encoder.width;
  job.height = settings_.encoder.height;
  job.fps = settings_.encoder.fps;
  job.hevc = settings_.encoder.hevc;
  job.clock = settings_.clock;
  auto outcome = std::make_shared<SaveOutcome>();
  job.outcome = outcome;
  std::promise<std::expected<std::string, std::string>> thumbnail;
  const bool serving_frame = frame != nullptr && frame->data != nullptr;
  job.thumbnail_jpeg = serving_frame ? thumbnail.get_future()
                                     : last_picture_jpeg(*encoder_, settings_.encoder.width, settings_.encoder.height);
  lent_ = std::move(taken);
  lent_outcome_ = outcome;
  if (auto started = settings_.saves->start(std::move(job)); !started) {
    packets_->release_hold();
    outcome->state.store(SaveOutcome::Failed);
    settle_lent();
    shared.set_problem(started.error());
    shared.saving.store(false);
    return;
  }
  // A serving frame's picture is coded once the frame has gone to the encoder: the JPEG
  // then costs that frame none of its time (see on_frame_arrived).
  if (serving_frame) owed_thumbnail_ = std::move(thumbnail);
}

void ReplayHandler::serve_pending_save() {
  auto& shared = *settings_.shared;
  if (!shared.saving.load(std::memory_order_acquire) && shared.save_requested.exchange(false)) serve_save(nullptr);
}

std::expected<void, HandlerError> ReplayHandler::rotate(std::int64_t now) {
  const std::int64_t w = settings_.window_100ns;
  if (segments_.empty() || (segments_.size() == 1 && now - segments_.front().started_at >= w)) {
    auto seg = new_segment();
    if (!seg) return std::unexpected(HandlerError::encoder(seg.error()));
    segments_.push_back(std::move(*seg));
  }
  if (segments_.size() >= 2 && now - segments_.front().started_at >= 2 * w) segments_.pop_front();
  return {};
}

void ReplayHandler::sent_picture(std::int64_t time) {
  for (auto& s : segments_) {
    if (!s.first_frame) s.first_frame = time;
    ++s.frames;
  }
  // What no segment needs any more: everything before the oldest one's key frame, the
  // lent one's included (it comes back if its save fails).
  std::optional<std::int64_t> oldest;
  if (lent_ && lent_->first_frame) oldest = lent_->first_frame;
  if (!segments_.empty() && segments_.front().first_frame)
    oldest = std::min(oldest.value_or(*segments_.front().first_frame), *segments_.front().first_frame);
  if (oldest) packets_->drop_before(*oldest);
}

void ReplayHandler::update_figures(std::int64_t now) {
  auto& shared = *settings_.shared;
  shared.buffered_ms.store(
      segments_.empty() ? 0 : static_cast<std::uint64_t>((now - segments_.front().started_at) / 10'000));
  shared.bytes.store(packets_->bytes());
}

std::expected<void, HandlerError> ReplayHandler::deliver(const engine::Frame& frame) {
  const auto& p = settings_.encoder;
  if (auto r = send_fitted_frame(*encoder_, scaler_, frame, p.width, p.height); !r) return r;
  sent_picture(frame.system_relative_time);
  return {};
}

std::expected<void, HandlerError> ReplayHandler::on_frame_arrived(const engine::Frame& frame,
                                                                  capture::FrameControl& control) {
  auto& shared = *settings_.shared;
  if (shared.stop.load()) {
    discard_segments();
    control.stop();
    return {};
  }
  if (failure_) return std::unexpected(*failure_);
  if (!encoder_ || closed_at_) return {};
  settle_lent();
  // A request accepted just before the running save marked itself waits for that save
  // to end: never two saves at once.
  if (!shared.saving.load(std::memory_order_acquire) && shared.save_requested.exchange(false)) serve_save(&frame);

  auto now = settings_.clock->monotonic_100ns();
  auto sent = rotate(now);
  if (sent) sent = deliver(frame);
  if (owed_thumbnail_) {
    owed_thumbnail_->set_value(jpeg_of(frame));
    owed_thumbnail_.reset();
  }
  if (!sent) return fail(std::move(sent.error()));
  last_picture_at_ = now;

  shared.frames.fetch_add(1);
  update_figures(settings_.clock->monotonic_100ns());
  return {};
}

void ReplayHandler::on_tick() {
  if (settings_.shared->stop.load() || failure_ || !encoder_) return;
  settle_lent();
  serve_pending_save();
  if (closed_at_) {
    update_figures(*closed_at_);
    return;
  }
  const auto now = settings_.clock->monotonic_100ns();
  // Frames keep the schedule while they come; a still screen gets it from here.
  if (last_picture_at_ && now - *last_picture_at_ >= kStillAfter) {
    if (auto r = rotate(now); !r) {
      settings_.shared->end_with(problem_of(r.error()));
      failure_ = std::move(r.error());
      return;
    }
    const bool starting =
        std::any_of(segments_.begin(), segments_.end(), [](const Segment& s) { return !s.first_frame; });
    if (starting) {
      if (auto r = encoder_->repeat_last_frame(now); !r) {
        failure_ = HandlerError::encoder(r.error());
        settings_.shared->end_with(problem_of(*failure_));
        return;
      }
      sent_picture(now);
      last_picture_at_ = now;
    }
  }
  update_figures(now);
}

ReplaySaves::~ReplaySaves() { join_all(); }

std::vector<thread::NamedThread> ReplaySaves::take_finished_locked() {
  std::vector<thread::NamedThread> done;
  for (auto id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [id](const auto& t) { return t.first == id; });
    if (it == threads_.end()) continue;
    done.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
  return done;
}

std::expected<void, std::string> ReplaySaves::start(SaveJob job) {
  std::vector<thread::NamedThread> done;
  {
    std::lock_guard lock(mutex_);
    done = take_finished_locked();
    const auto id = next_id_++;
    try {
      thread::NamedThread thread("replay:save", [this, id, job = std::move(job)]() mutable {
        save_replay_clip(std::move(job));
        {
          std::lock_guard end_lock(mutex_);
          finished_.push_back(id);
          --running_;
        }
        idle_.notify_all();
      });
      threads_.emplace_back(id, std::move(thread));
      ++running_;
    } catch (const std::system_error& e) {
      for (auto& t : done) t.join();
      return std::unexpected(fs::os_error_text(e.code()));
    }
  }
  // Their saves have ended: each join only waits for its thread to leave.
  for (auto& t : done) t.join();
  return {};
}

bool ReplaySaves::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

void ReplaySaves::join_all() {
  std::vector<thread::NamedThread> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, thread] : threads_) all.push_back(std::move(thread));
    threads_.clear();
    finished_.clear();
  }
  for (auto& t : all) t.join();
}

namespace {

// The sidecar and thumbnail, written and synced under temporary names while the clip is
// muxed: the disk syncs them beside the clip's writes and the CPU shares out one more
// thread, where one after the other they made the save longer.
struct StagedExtras {
  std::expected<fs::StagedFile, std::string> sidecar;
  std::optional<std::expected<fs::StagedFile, std::string>> thumbnail;
  double seconds = 0;
};

}  // namespace

void save_replay_clip(SaveJob job) {
  auto& shared = *job.shared;
  // The thread's run times are read only for the debug line.
  const bool timed = log::enabled(log::kTarget, log::Level::Debug);
  const auto times_at_start = timed ? thread::current_run_times() : std::nullopt;
  std::vector<std::string> missing;  // the clip's files that could not be written, and why
  // A folder deleted while the buffer ran is made again, as at the start.
  std::error_code folder_error;
  std::filesystem::create_directories(job.clip_folder, folder_error);
  if (!job.thumbnail_error && !job.thumbnail_jpeg.valid()) job.thumbnail_error = "no picture yet";
  auto outcome = [&]() -> std::expected<std::filesystem::path, Problem> {
    if (folder_error) return std::unexpected(Problem(fs::os_error_text(folder_error)));
    if (job.frames == 0) return std::unexpected(Problem("the buffer was empty"));
    const auto began = std::chrono::steady_clock::now();
    const auto date = clip_date_text(job.clock->local_now());
    const auto name = clip_name(job.target_name, "Replay");
    // The name the clip will most likely take; the extras are renamed after the one it took.
    const auto first_base = unique_base_name(job.clip_folder, name, date);
    const ClipMeta meta{job.target_name,
                        job.kind,
                        job.process,
                        job.width,
                        job.height,
                        job.fps,
                        job.hevc ? "HEVC" : "H.264",
                        job.duration_secs,
                        unix_time_ms(job.clock->wall_now())};
    StagedExtras extras;
    auto stage_extras = [&] {
      const auto from = std::chrono::steady_clock::now();
      extras.sidecar = fs::stage_bytes(job.clip_folder / (first_base + ".json"), write_clip_meta(meta));
      if (!job.thumbnail_error) {
        std::expected<std::string, std::string> jpeg = std::unexpected(std::string("no picture yet"));
        try {
          jpeg = job.thumbnail_jpeg.get();
        } catch (const std::future_error&) {
          // The serving thread gave up on the picture (out of memory): the clip goes without.
        }
        if (jpeg)
          extras.thumbnail = fs::stage_bytes(job.clip_folder / (first_base + ".jpg"), *jpeg);
        else
          job.thumbnail_error = std::move(jpeg.error());
      }
      extras.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    };
    // Joined before `extras` goes, on every path out.
    thread::NamedThread beside;
    try {
      beside = thread::NamedThread("replay:extras", stage_extras);
    } catch (const std::system_error&) {
      stage_extras();
    }
    // (void): a drain that timed out saves what was coded by then.
    if (job.drain) (void)job.drain(kDrainWait);
    const auto drained = std::chrono::steady_clock::now();
    const PacketRun run = job.packets ? job.packets->run(job.start, job.cut) : PacketRun{};
    if (job.packets) job.packets->release_hold();
    if (run.video_frames == 0) return std::unexpected(Problem("the buffer was empty"));
    bool first_choice = true;
    auto clip = job.writer(run, [&] {
      if (std::exchange(first_choice, false)) return job.clip_folder / (first_base + ".mp4");
      return job.clip_folder / (unique_base_name(job.clip_folder, name, date) + ".mp4");
    });
    if (!clip) return std::unexpected(clip.error());
    const auto base = clip->stem().string();
    const auto written = std::chrono::steady_clock::now();
    if (beside.joinable()) beside.join();
    const auto joined = std::chrono::steady_clock::now();
    const auto place = [&](std::expected<fs::StagedFile, std::string>& staged, const char* extension,
                           std::string_view what) {
      if (staged) {
        fs::PublishOptions options;
        options.replace = true;
        auto placed = staged->publish(job.clip_folder / (base + extension), options);
        if (placed) return;
        staged = std::unexpected(std::move(placed.error()));
      }
      missing.push_back(fmt::format("{}: {}", what, staged.error()));
    };
    place(extras.sidecar, ".json", "sidecar");
    if (extras.thumbnail) place(*extras.thumbnail, ".jpg", "thumbnail");
    if (job.thumbnail_error) missing.push_back(fmt::format("thumbnail: {}", *job.thumbnail_error));
    // One sync for the renames; best effort, as publish_file's: each file itself is synced.
    (void)fs::sync_directory(job.clip_folder);
    const auto done = std::chrono::steady_clock::now();
    const auto seconds = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count(); };
    const auto times = timed ? thread::current_run_times() : std::nullopt;
    log::debug(log::kTarget,
               "clip of {} packets written in {:.3f} s: {:.3f} s for the encoder, {:.3f} s the MP4, then {:.3f} s "
               "waiting for the sidecar and thumbnail (written beside it in {:.3f} s) and {:.3f} s placing them; "
               "the save thread ran {:.3f} s and waited {:.3f} s to run",
               run.packets.size(), seconds(began, done), seconds(began, drained), seconds(drained, written),
               seconds(written, joined), extras.seconds, seconds(joined, done),
               times && times_at_start ? times->running - times_at_start->running : -1.0,
               times && times_at_start ? times->waiting - times_at_start->waiting : -1.0);
    return *clip;
  }();
  job.thumbnail_jpeg = {};
  if (job.packets) job.packets->release_hold();
  job.packets.reset();
  if (outcome) {
    shared.set_last_saved(fs::display_path(*outcome));
    if (missing.empty()) {
      shared.clear_problem_unless_ended();
    } else {
      auto note = fmt::format("the clip was saved without its {}", fmt::join(missing, "; "));
      log::warn(log::kTarget, "{}: {}", fs::display_path(*outcome), note);
      shared.set_problem_unless_ended(std::move(note));
    }
  } else {
    outcome.error().lead_with("could not save the clip: ");
    shared.set_problem(std::move(outcome.error()));
  }
  // Before `saving` clears: the next save finds the footage of a failed one back in the buffer.
  if (job.outcome)
    job.outcome->state.store(outcome ? SaveOutcome::Written : SaveOutcome::Failed, std::memory_order_release);
  shared.saving.store(false, std::memory_order_release);
}

}  // namespace pelko::session
