#pragma once
// The replay buffer's frame handler: one or two overlapping in-memory segments,
// rotated by age, and the hand-off of the oldest one to a "replay:save" thread.
#include "engine/capture/frame_handler.h"
#include "engine/media/frame_scaler.h"
#include "features/session/session_encoder.h"

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
  // The capture ended by itself (window closed, handler error): saves are refused.
  std::atomic<bool> ended{false};

  void set_last_saved(std::string path);
  void set_problem(std::optional<std::string> text);
  // The capture ended by itself: `ended` and its reason in `problem`, together.
  void end_with(std::string reason);
  // A successful save clears `problem`, but not the reason the capture ended.
  void clear_problem_unless_ended();
  std::optional<std::string> last_saved() const;
  std::optional<std::string> problem() const;

 private:
  mutable std::mutex last_saved_mutex_;
  std::optional<std::string> last_saved_;
  mutable std::mutex problem_mutex_;
  std::optional<std::string> problem_;
};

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
};

struct Segment {
  std::unique_ptr<SessionEncoder> encoder;
  std::int64_t started_at = 0;  // monotonic, 100 ns
  std::uint64_t frames = 0;
};

// What a "replay:save" thread owns.
struct SaveJob {
  std::unique_ptr<SessionEncoder> encoder;
  std::uint64_t frames = 0;
  std::filesystem::path clip_folder;
  std::string target_name;
  std::string kind;
  std::string process;
  std::filesystem::path thumbnail_path;
  std::shared_ptr<ReplayShared> shared;
  double duration_secs = 0;
  std::uint32_t width = 0, height = 0, fps = 0;
  bool hevc = false;
  std::shared_ptr<SessionClock> clock;
};

// The body of the "replay:save" thread: finishes the segment, writes the clip, its
// sidecar and its thumbnail, and records the outcome (always clearing `saving` last).
void save_replay_clip(SaveJob job);

class ReplayHandler final : public engine::capture::FrameHandler {
 public:
  // Creates the first segment; its error fails the capture start.
  static std::expected<std::unique_ptr<ReplayHandler>, engine::capture::HandlerError> create(
      ReplayHandlerSettings settings);

  std::expected<void, engine::capture::HandlerError> on_frame_arrived(const engine::Frame& frame,
                                                                      engine::capture::FrameControl& control) override;
  // The captured item closed: the segments are discarded and saves refused from now on.
  std::expected<void, engine::capture::HandlerError> on_closed() override;

  // The session's audio sink, under the handler's lock: every segment, oldest first.
  void feed_audio(std::span<const std::uint8_t> pcm);

  std::size_t segment_count() const { return segments_.size(); }
  const std::deque<Segment>& segments() const { return segments_; }

  ~ReplayHandler() override;

 private:
  explicit ReplayHandler(ReplayHandlerSettings settings) : settings_(std::move(settings)) {}
  std::expected<Segment, engine::VideoEncoderError> new_segment();
  void serve_save(const engine::Frame& frame);
  std::expected<void, engine::capture::HandlerError> deliver(const engine::Frame& frame);
  void discard_segments();
  std::expected<void, engine::capture::HandlerError> fail(engine::capture::HandlerError error);

  ReplayHandlerSettings settings_;
  std::deque<Segment> segments_;
  std::optional<engine::FrameScaler> scaler_;
};

engine::capture::HandlerError encoder_handler_error(const engine::VideoEncoderError& e);

}  // namespace pelko::session
