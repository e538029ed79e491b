/*
 * Keeps packet references in the order they were pushed, with a running byte count that push
 * raises and drop_before lowers. A save calls hold_from before run and release_hold after it;
 * without the hold, pruning in between could remove the start of its clip.
 */
#include "features/session/packet_buffer.h"

#include <algorithm>

namespace pelko::session {

void PacketBuffer::push(media::PacketRef packet) {
  std::lock_guard lock(mutex_);
  // Counted before the move, which gives the reference away.
  bytes_ += packet->data.size();
  packets_.push_back(std::move(packet));
}

std::uint64_t PacketBuffer::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void PacketBuffer::hold_from(std::int64_t start) {
  std::lock_guard lock(mutex_);
  held_from_ = start;
}

void PacketBuffer::release_hold() {
  std::lock_guard lock(mutex_);
  held_from_.reset();
}

void PacketBuffer::drop_before(std::int64_t start) {
  std::lock_guard lock(mutex_);
  // A hold can only move the limit back, so pruning goes on for packets older than it.
  if (held_from_) start = std::min(start, *held_from_);
  // Coded order: a straggler of the other track may stay a moment longer.
  while (!packets_.empty() && packets_.front()->pts < start - kTimeSlack) {
    bytes_ -= packets_.front()->data.size();
    packets_.pop_front();
  }
}

PacketRun PacketBuffer::run(std::int64_t start, std::int64_t cut) const {
  PacketRun run;
  std::lock_guard lock(mutex_);
  auto key = std::find_if(packets_.begin(), packets_.end(), [&](const media::PacketRef& p) {
    return p->video && p->key && p->pts >= start - kTimeSlack && p->pts < cut;
  });
  // Without a key frame the run is empty and both its times stay 0.
  if (key == packets_.end()) return run;
  run.start = (*key)->pts;
  run.end = cut;
  std::int64_t audio_end = 0;
  std::int64_t video_end = run.start;
  bool audio = false;
  // Audio coded before the key frame may still belong to the run: scan from the front.
  for (auto it = packets_.begin(); it != packets_.end(); ++it) {
    const auto& p = *it;
    if (p->pts < run.start || p->pts >= cut) continue;
    if (p->video) {
      if (it < key) continue;
      ++run.video_frames;
      video_end = std::max(video_end, p->pts + p->duration);
    } else {
      audio = true;
      audio_end = std::max(audio_end, p->pts + p->duration);
    }
    run.packets.push_back(p);
  }
  // Audio ending at 9.8 s with video to 9.9 s and a cut at 10 s gives 9.9: no picture is cut
  // short.
  if (audio) run.end = std::max(std::min(audio_end, cut), video_end);
  return run;
}

}  // namespace pelko::session
