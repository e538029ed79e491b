#pragma once
// The recording's frame handler: frames straight into one MP4 file.
#include "engine/capture/frame_handler.h"
#include "engine/media/frame_scaler.h"
#include "features/session/problem.h"
#include "features/session/session_encoder.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <vector>

namespace pelko::session {

struct RecordingShared {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<bool> stop{false};
  // When stop_recording ended the audio (monotonic, 100 ns; 0 until then): where the video ends too.
  std::atomic<std::int64_t> stopped_at{0};
  // The handler created the recording's file (and so may remove it after a failed start).
  std::atomic<bool> file_created{false};
  // When the recording ended by itself (monotonic, 100 ns; 0 while it runs): the window
  // closed or the encoder failed. Where its duration ends.
  std::atomic<std::int64_t> ended_at{0};

  // Why it ended by itself; the first reason stays.
  void end_with(Problem reason, std::int64_t at);
  std::optional<Problem> problem() const;

 private:
  mutable std::mutex problem_mutex_;
  std::optional<Problem> problem_;
};

struct RecordingHandlerSettings {
  std::filesystem::path path;
  std::filesystem::path thumbnail_path;
  std::shared_ptr<RecordingShared> shared;
  EncoderParams encoder;
  std::shared_ptr<EncoderFactory> factory;
  std::shared_ptr<SessionClock> clock;  // none: the system's
};

// After a failed start: removes the file and thumbnail, but only when this start created
// them; a name taken meanwhile belongs to another clip.
void remove_failed_recording_files(const RecordingHandlerSettings& settings);

class RecordingHandler final : public capture::FrameHandler {
 public:
  // Creates the file encoder (and so the file); its error fails the capture start.
  static std::expected<std::unique_ptr<RecordingHandler>, capture::HandlerError> create(
      const RecordingHandlerSettings& settings);

  std::expected<void, capture::HandlerError> on_frame_arrived(const engine::Frame& frame,
                                                              capture::FrameControl& control) override;
  // Finishes the file once, whoever comes first (close, stop flag, stop_recording).
  std::expected<void, capture::HandlerError> on_closed() override;

  // The recording's audio sink, under the handler's lock; dropped once the file is finished.
  // `mixed_at`: when the mixer made the block. The file's audio starts with its video: the
  // first block (heard two blocks' length before it was mixed) waits for the first frame,
  // then is cut or led by silence to start at that frame's time; later blocks follow it
  // unchanged.
  void feed_audio(std::span<const std::uint8_t> pcm, std::int64_t mixed_at);

 private:
  RecordingHandler() = default;
  void send_aligned_audio();
  std::expected<void, capture::HandlerError> handle_frame(const engine::Frame& frame, capture::FrameControl& control);
  std::expected<void, capture::HandlerError> finish_file();
  std::int64_t audio_ticks(std::size_t bytes) const;

  std::unique_ptr<SessionEncoder> encoder_;
  std::optional<std::filesystem::path> thumbnail_path_;
  std::optional<media::FrameScaler> scaler_;
  std::shared_ptr<RecordingShared> shared_;
  std::shared_ptr<SessionClock> clock_;
  std::optional<std::int64_t> last_frame_at_;
  std::optional<std::int64_t> first_frame_at_;
  std::uint32_t width_ = 0, height_ = 0, fps_ = 0;
  std::uint32_t sample_rate_ = 0, block_align_ = 0;
  // Audio not yet sent: its first sample's time, until it is lined up with the first frame.
  std::optional<std::int64_t> early_audio_at_;
  std::vector<std::uint8_t> early_audio_;
  bool audio_aligned_ = false;
  bool failed_ = false;  // the encoder refused a frame: nothing more goes to it
};

}  // namespace pelko::session
