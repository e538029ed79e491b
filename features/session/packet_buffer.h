#pragma once
// The replay buffer's coded packets, one stream shared by its segments.
//
// Threads: the encoder's transcode thread appends; the capture thread (under the
// handler's lock) prunes and reads the size; saves take runs from any thread. Every
// member takes the buffer's lock. Times are 100 ns on the monotonic clock of frames.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/media/video_encoder.h"

namespace pelko::session {

// What one clip is made of: video from a key frame at `start`, audio from `start`,
// both before the cut; the video lasts until `end`.
struct PacketRun {
  std::vector<media::PacketRef> packets;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::uint64_t video_frames = 0;
};

class PacketBuffer {
 public:
  // Times may round by a little on their way through the codec's clock.
  static constexpr std::int64_t kTimeSlack = 10'000;  // 1 ms

  void push(media::PacketRef packet);
  // Bytes of the packets held.
  std::uint64_t bytes() const;
  // Forgets the packets older than `start` (the oldest segment's key frame), but none
  // that a save still holds.
  void drop_before(std::int64_t start);
  // A save keeps the packets from `start` until it has taken its run (one save at a time).
  void hold_from(std::int64_t start);
  void release_hold();
  // The packets from the first key frame at or after `start` up to `cut`. Without
  // audio the video lasts until the cut; with audio, until the audio ends.
  PacketRun run(std::int64_t start, std::int64_t cut) const;

 private:
  mutable std::mutex mutex_;
  std::deque<media::PacketRef> packets_;
  std::uint64_t bytes_ = 0;
  std::optional<std::int64_t> held_from_;
};

}  // namespace pelko::session
