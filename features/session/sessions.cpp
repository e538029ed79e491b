/*
 * Covers the start and end of the sessions' life: clearing unfinished clip files at start, and an
 * ordered shutdown that the destructor runs too. Shutdown ends the recording, then the replay
 * buffer, and only then joins the save and encoder teardown threads, since a stopping session can
 * still hand them work. A failed stop is logged and the shutdown goes on.
 */
#include "features/session/sessions.h"

#include <chrono>
#include <variant>

#include "base/fs.h"
#include "base/log.h"
#include "features/session/clip_files.h"

namespace pelko::session {

std::string describe(const StopError& e) {
  // get_if gives null for the other alternative, so the std::get below is reached only when the
  // error is the capture engine's.
  if (const auto* problem = std::get_if<Problem>(&e)) return describe(*problem);
  return capture::describe(std::get<capture::CaptureControlError>(e));
}

Sessions::Sessions(const settings::SettingsStore& settings, std::shared_ptr<EncoderFactory> factory,
                   std::shared_ptr<SessionClock> clock, SoundCues& cues, audio::LevelMap& levels)
    : settings_(settings), factory_(std::move(factory)), clock_(std::move(clock)), cues_(cues), levels_(levels) {}

Sessions::~Sessions() { stop_at_exit(); }

void Sessions::remove_leftovers() {
  auto folder = settings_.clip_directory();
  if (!folder) return;
  if (int n = session::remove_leftovers(*folder, std::chrono::seconds(60)); n > 0)
    log::info(log::kTarget, "removed {} unfinished file(s) an earlier run left in {}", n, fs::display_path(*folder));
}

void Sessions::stop_at_exit() {
  if (is_recording_active()) {
    if (auto stopped = stop_recording(); !stopped)
      log::warn(log::kTarget, "the recording at exit: {}", describe(stopped.error()));
  }
  if (auto stopped = stop_replay(); !stopped)
    log::warn(log::kTarget, "the replay buffer at exit: {}", describe(stopped.error()));
  // An accepted save is written before the program ends; one that takes longer is
  // still waited for, and the log says why the end is late.
  constexpr auto kSaveWait = std::chrono::seconds(10);
  // Running out of time only adds the log line; the joins below run either way.
  if (!saves_.wait_idle(kSaveWait))
    log::warn(log::kTarget, "a clip is still being saved after {} s; waiting for it", kSaveWait.count());
  saves_.join_all();
  discarder_.join();
}

}  // namespace pelko::session
