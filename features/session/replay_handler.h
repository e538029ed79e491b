#pragma once
// The replay buffer's frame handler: one encoder whose packets one or two overlapping
// segments share, rotated by age, and the hand-off of the oldest segment's packets to
// a "replay:save" thread. The session's tick keeps time on a still screen.
#include "base/thread.h"
#include "engine/capture/frame_handler.h"
#include "engine/media/frame_scaler.h"
#include "features/session/problem.h"
#include "features/session/session_encoder.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelko::session {

// The running buffer's status record, shared by the session, its handler and each save.
// Figures and flags are single words read without a lock; the two texts each have a
// lock of their own, never held together.
struct ReplayShared {
  std::atomic<std::uint64_t> buffered_ms{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> frames{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> save_requested{false};
  std::atomic<bool> saving{false};
  // The capture ended by itself (window closed, handler error).
  std::atomic<bool> ended{false};
  // After the end, what was buffered can still be saved (the window closed); else saves
  // are refused.
  std::atomic<bool> footage_kept{false};

  void set_last_saved(std::string path);
  void set_problem(std::optional<Problem> problem);
  // The capture ended by itself: `ended` and its reason in `problem`, together.
  void end_with(Problem reason);
  // A successful save clears `problem`, back to the reason the capture ended if it did.
  void clear_problem_unless_ended();
  // A save that wrote its clip but not all of its files says so in `problem`, unless
  // the capture ended (its reason stays).
  void set_problem_unless_ended(Problem problem);
  std::optional<std::string> last_saved() const;
  std::optional<Problem> problem() const;
  // The clip folder as it was when the save was asked for; the next save goes there.
  void set_save_folder(std::filesystem::path folder);
  std::optional<std::filesystem::path> save_folder() const;

 private:
  mutable std::mutex last_saved_mutex_;
  std::optional<std::string> last_saved_;
  mutable std::mutex problem_mutex_;
  std::optional<Problem> problem_;
  std::optional<Problem> end_reason_;  // under problem_mutex_
  mutable std::mutex save_folder_mutex_;
  std::optional<std::filesystem::path> save_folder_;
};

// How a save handed to a "replay:save" thread ended, read by the handler that lent it
// its segment: a failed save gives the segment back to the buffer.
struct SaveOutcome {
  enum State : int { Running, Written, Failed };
  std::atomic<int> state{Running};
};

class ReplaySaves;

struct ReplayHandlerSettings {
  std::filesystem::path clip_folder;
  std::string target_name;
  std::string kind;  // "window" or "display"
  std::string process;
  std::int64_t window_100ns = 0;  // the replay window W
  std::shared_ptr<ReplayShared> shared;
  EncoderParams encoder;
  std::shared_ptr<EncoderFactory> factory;
  std::shared_ptr<SessionClock> clock;
  // The session's owners of the save and discard threads; both outlive the handler.
  ReplaySaves* saves = nullptr;
  EncoderDiscarder* discarder = nullptr;
};

// A run of the session's packets from a key frame on.
struct Segment {
  std::int64_t started_at = 0;  // monotonic, 100 ns
  // The time of its key frame (its first picture), once one was sent.
  std::optional<std::int64_t> first_frame;
  std::uint64_t frames = 0;
};

// What a "replay:save" thread owns.
struct SaveJob {
  std::shared_ptr<PacketBuffer> packets;
  std::int64_t start = 0;  // the segment's key frame
  std::int64_t cut = 0;    // the instant of the save
  // Waits for what was sent before the save to be coded.
  std::function<bool(std::chrono::milliseconds)> drain;
  ClipWriter writer;
  std::uint64_t frames = 0;
  std::filesystem::path clip_folder;
  std::string target_name;
  std::string kind;
  std::string process;
  // The serving picture as the clip's JPEG (or why there is none), coded by the thread
  // that served the save once this one runs: the encode costs that thread less than
  // copying the frame into fresh memory did, and the clip does not wait for it. The save
  // writes it beside the clip and names it after the clip, so no frame waits for the disk
  // and no temporary thumbnail can collide with another instance's.
  std::future<std::expected<std::string, std::string>> thumbnail_jpeg;
  std::optional<std::string> thumbnail_error;  // known when the save was served
  std::shared_ptr<SaveOutcome> outcome;
  std::shared_ptr<ReplayShared> shared;
  double duration_secs = 0;
  std::uint32_t width = 0, height = 0, fps = 0;
  bool hevc = false;
  std::shared_ptr<SessionClock> clock;
};

// The body of the "replay:save" thread: takes the segment's packets, writes the clip
// under the first free name, its sidecar and its thumbnail, and records the outcome
// (always clearing `saving` last). A clip written without its sidecar or thumbnail is
// saved, and says so in `problem`.
void save_replay_clip(SaveJob job);

// The "replay:save" threads of one program (Sessions owns them). A save outlives the
// session that asked for it, so its thread belongs here rather than to the handler;
// finished threads are joined at the next start, the rest at join_all or destruction.
// start() runs on the capture or tick thread under the handler's lock, the waits on the
// owner's thread.
class ReplaySaves {
 public:
  ReplaySaves() = default;
  ReplaySaves(const ReplaySaves&) = delete;
  ReplaySaves& operator=(const ReplaySaves&) = delete;
  ~ReplaySaves();  // join_all

  // Runs save_replay_clip(job) on a new "replay:save" thread; the system's text when
  // no thread could be made (the job is dropped then).
  std::expected<void, std::string> start(SaveJob job);
  // Waits until no save is running, at most `timeout`; false when one still is.
  bool wait_idle(std::chrono::milliseconds timeout);
  // Joins every save thread, waiting for those still writing.
  void join_all();

 private:
  // Threads whose save has ended, taken out for joining outside the lock.
  std::vector<thread::NamedThread> take_finished_locked();

  std::mutex mutex_;
  std::condition_variable idle_;
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<std::uint64_t, thread::NamedThread>> threads_;
  std::vector<std::uint64_t> finished_;
  int running_ = 0;
};

class ReplayHandler final : public capture::FrameHandler {
 public:
  // Creates the first segment; its error fails the capture start.
  static std::expected<std::unique_ptr<ReplayHandler>, capture::HandlerError> create(ReplayHandlerSettings settings);

  std::expected<void, capture::HandlerError> on_frame_arrived(const engine::Frame& frame,
                                                              capture::FrameControl& control) override;
  // The captured item closed: what was buffered stays saveable (a pending save is served
  // now) until the session stops; nothing more is added.
  std::expected<void, capture::HandlerError> on_closed() override;

  // The session's audio sink, under the handler's lock; `mixed_at`: when the mixer made
  // the block, which times the session's first one.
  void feed_audio(std::span<const std::uint8_t> pcm, std::int64_t mixed_at);

  // The session's clock, under the handler's lock, a few times a second: serves a
  // pending save, and on a still screen starts segments on time (a key frame of the
  // held picture) so that nothing waits for a new frame.
  void on_tick();
  // Serves a save that was asked for and not yet taken (before the buffer stops).
  void serve_pending_save();

  std::size_t segment_count() const { return segments_.size(); }
  const std::deque<Segment>& segments() const { return segments_; }
  ReplayEncoder* encoder() const { return encoder_.get(); }

  ~ReplayHandler() override;

 private:
  explicit ReplayHandler(ReplayHandlerSettings settings) : settings_(std::move(settings)) {}
  std::expected<Segment, media::VideoEncoderError> new_segment();
  // The thumbnail from `frame`, else from the held picture.
  void serve_save(const engine::Frame* frame);
  std::expected<void, capture::HandlerError> rotate(std::int64_t now);
  std::expected<void, capture::HandlerError> deliver(const engine::Frame& frame);
  // After a picture at `time` went to the encoder.
  void sent_picture(std::int64_t time);
  void update_figures(std::int64_t now);
  void discard_segments();
  // A save that failed gives its segment back, oldest at the front again.
  void settle_lent();
  std::int64_t now() const;
  std::expected<void, capture::HandlerError> fail(capture::HandlerError error);

  ReplayHandlerSettings settings_;
  std::unique_ptr<ReplayEncoder> encoder_;
  std::shared_ptr<PacketBuffer> packets_ = std::make_shared<PacketBuffer>();
  std::deque<Segment> segments_;
  std::optional<media::FrameScaler> scaler_;
  std::optional<std::int64_t> last_picture_at_;  // clock time of the last frame or repeat
  // The segment a running save took, until it is known to be written.
  std::optional<Segment> lent_;
  std::shared_ptr<SaveOutcome> lent_outcome_;
  // When the captured item closed: the buffer's time stands still there.
  std::optional<std::int64_t> closed_at_;
  bool audio_started_ = false;
  // A tick's failure, returned by the next frame so that the capture ends.
  std::optional<capture::HandlerError> failure_;
  // The thumbnail of a save served by a frame, coded once that frame is delivered.
  std::optional<std::promise<std::expected<std::string, std::string>>> owed_thumbnail_;
};

}  // namespace pelko::session
