#pragma once
// Starting and stopping a capture of one display or window on a thread of its own.
//
// Threads:
//   start_capture_thread runs on the starter's thread (a session command on the main
//   thread) and blocks until the capture thread reports that capture has begun (frames may
//   already have reached the handler by then) or has ended; on failure the thread has been
//   joined and nothing is left running.
//   CaptureControl::stop runs on the owner's thread and blocks until the capture thread has
//   ended and been joined (logging every few seconds while a backend call holds it up).
//   Do not call it while holding SharedHandler::mutex. Called on the capture thread itself,
//   it halts the capture without waiting and the control keeps the thread for a later
//   stop or release on another thread.
//   The capture thread (unnamed, one per capture) owns a private X connection; frames and
//   the closed notice are delivered on it (frame_handler.h).
#include "base/thread.h"
#include "engine/capture/errors.h"
#include "engine/capture/frame_handler.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

namespace pelko::capture {

struct Interval {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

struct CaptureSettings {
  CaptureItem item;
  std::optional<Interval> minimum_update_interval;  // absent: no throttling
  HandlerFactory handler_factory;                   // moved to the capture thread
};
// Frames come as BGRA, without the cursor (X grabs never hold it).

// 0.9 of one frame period: 900,000,000 / fps nanoseconds (integer division); fps 0: absent.
std::optional<Interval> minimum_update_interval_for_fps(std::uint32_t fps);

// The settings both sessions start with: the item and the interval for fps.
CaptureSettings session_capture_settings(CaptureItem item, std::uint32_t fps, HandlerFactory factory);

using CaptureHalt = std::atomic<bool>;

struct CaptureThreadState;  // shared with the capture thread (capture_thread.cpp)

// Owned by the session from a successful start until its stop.
class CaptureControl {
 public:
  CaptureControl(CaptureControl&&) noexcept;
  CaptureControl& operator=(CaptureControl&&) noexcept;
  // A control dropped without stop() still stops and joins its capture thread, so no
  // thread outlives its owner.
  ~CaptureControl();

  // Sets the halt flag, tells the capture thread to quit and joins it. A capture that
  // ended on its own (item closed, handler error) reports its result here.
  std::expected<void, CaptureControlError> stop();

  // The handler the capture drives, for the session's own calls (lock its mutex).
  const std::shared_ptr<SharedHandler>& handler() const { return handler_; }
  const std::shared_ptr<CaptureHalt>& halt() const { return halt_; }

 private:
  friend struct CaptureStarter;
  CaptureControl() = default;
  std::shared_ptr<CaptureHalt> halt_;
  std::shared_ptr<SharedHandler> handler_;
  // Stops and joins the thread, if the control still has one (destruction, move-assignment).
  void release();
  std::shared_ptr<CaptureThreadState> state_;
  thread::NamedThread thread_;  // "capture"
};

// Captures with the session's backend: X11 (a private xcb connection to $DISPLAY), or in a
// Wayland session the screen-cast portal and PipeWire.
std::expected<CaptureControl, CaptureError> start_capture_thread(CaptureSettings settings);

}  // namespace pelko::capture
