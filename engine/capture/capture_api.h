#pragma once
// What a capture backend offers the capture thread.
//
// capture_thread.cpp owns the protocol (start handshake, halt flag, handler lock, error
// slot, quit signal, stop and join); a backend only talks to the display system. The X11
// backend is capture_x11.cpp; tests plug in synthetic backends through the overload of
// start_capture_thread below.
//
// Call order, all on the capture thread, each step only if the one before succeeded:
//   connect -> (handler factory) -> find_item -> capture_supported -> create_capture
//   -> start -> run -> stop. The backend object is destroyed on the capture thread after
//   the last call it got (its destructor releases whatever is left, failures ignored).
// run() is the message loop: it delivers frames and the closed notice through the
// CaptureSink (which takes the handler lock itself) and returns when the QuitSignal has
// been posted, or, once the sink reports a halt, when no quit came within a moment.
#include "engine/capture/capture.h"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelko::capture {

// (seconds * 1e9 + nanoseconds) / 100, truncating.
std::int64_t interval_to_100ns(const Interval& interval);

// Frames only on change, no more often than the interval on average, and one at start.
// The frames keep to the interval's cadence rather than to the last frame's moment: a
// frame taken late (its thread woke late, or was busy with the one before) takes its
// lateness off the wait for the next one, up to half an interval, so that content
// changing at the session's rate is not pushed past its next change by the jitter.
class UpdateThrottle {
 public:
  explicit UpdateThrottle(std::int64_t interval_100ns) : interval_(interval_100ns) {}
  void mark_dirty() { dirty_ = true; }
  bool dirty() const { return dirty_; }
  // A frame is due now.
  bool due(std::int64_t now) const { return dirty_ && (!has_last_ || now >= next_); }
  // How long until a pending frame is due (0 when due); none when nothing is pending.
  std::optional<std::int64_t> wait(std::int64_t now) const {
    if (!dirty_) return std::nullopt;
    if (!has_last_ || now >= next_) return 0;
    return next_ - now;
  }
  void delivered(std::int64_t now) {
    // Called once due(now): the frame is never early, so the schedule only catches up.
    next_ = (has_last_ ? std::max(next_, now - interval_ / 2) : now) + interval_;
    dirty_ = false;
    has_last_ = true;
  }

 private:
  std::int64_t interval_;
  bool dirty_ = true;
  // Not an optional: g++ 12 takes its value for uninitialised in some callers' loops.
  bool has_last_ = false;
  // When the next frame is due.
  std::int64_t next_ = 0;
};

// The capture thread's quit message: an eventfd, so a backend can poll it beside its own
// file descriptors.
class QuitSignal {
 public:
  QuitSignal();
  ~QuitSignal();
  QuitSignal(const QuitSignal&) = delete;
  QuitSignal& operator=(const QuitSignal&) = delete;
  // Safe from any thread. False when the message could not be posted.
  bool post();
  // Takes pending quit messages; true when there was one.
  bool take();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  // Set once the capture is asked to end; a backend takes no new frame then.
  virtual bool halted() const = 0;
  // One frame to the handler (under its lock); handles FrameControl::stop and errors.
  virtual void deliver(const engine::Frame& frame) = 0;
  // The item has gone: halt, on_closed under the lock, quit.
  virtual void item_closed() = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // The capture's own display connection, with what capture needs: NoServer or
  // LacksExtensions when it cannot be had.
  virtual std::expected<void, CaptureError> connect() = 0;
  // The window or monitor exists now (else ItemGone).
  virtual bool find_item(const CaptureItem& item) = 0;
  // The display system can capture this item at all (else Unsupported).
  virtual bool capture_supported() = 0;
  // SetUpFailed with the failing X request or system call.
  virtual std::expected<void, CaptureError> create_capture(const CaptureSettings& settings) = 0;
  virtual std::expected<void, CaptureError> start() = 0;
  virtual void run(CaptureSink& sink, QuitSignal& quit) = 0;
  // Orderly stop. A failure text ends the thread abnormally (ThreadFailed at stop).
  virtual std::expected<void, std::string> stop() = 0;
};

using BackendFactory = std::function<std::unique_ptr<CaptureBackend>()>;

std::expected<CaptureControl, CaptureError> start_capture_thread(CaptureSettings settings, BackendFactory backend);

std::unique_ptr<CaptureBackend> make_x11_backend();
// The screen-cast portal backend of a Wayland session; null when the build has none.
std::unique_ptr<CaptureBackend> make_portal_backend();

// The backend the desktop session calls for (base/desktop_session.h).
std::unique_ptr<CaptureBackend> make_session_backend();

}  // namespace pelko::capture
