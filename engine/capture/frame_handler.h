#pragma once
// The contract between a capture and the session handler it drives.
//
// Lifecycle and threads (every call of a handler is on the capture thread):
//   create  the HandlerFactory runs once on the capture thread, after the capture
//           thread's private X connection exists and before the item is looked up.
//           An error fails the start with NewHandlerError; nothing else is called.
//   on_frame_arrived  once per delivered frame, on the capture thread, under the
//           SharedHandler's lock. Frames come one at a time: at start, and afterwards only
//           when the picture changed, no more often than the minimum update interval. The
//           Frame's pixels are valid only during the call. Calling control.stop() or
//           returning an error ends the capture (the error becomes its result).
//   on_closed  when the captured window is destroyed or the monitor disappears, on the
//           capture thread, under the same lock. The capture then ends on its own; an
//           error is kept as the capture's result. The session is not told otherwise.
//   destruction  when the last holder lets go: the capture thread, the CaptureControl, and
//           whatever the session handed the SharedHandler to (its audio sink).
// A session may lock SharedHandler::mutex itself to call into its handler from another
// thread (audio mixer, finishing a recording). Never hold that lock while stopping the
// capture: the stop waits for the capture thread, which may be waiting for the lock.
#include "engine/capture/errors.h"
#include "engine/frame.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>

namespace pelko::capture {

enum class ItemKind { Monitor, Window };

// What is captured. handle: the RandR monitor's name atom for a monitor (see
// monitor_from_display_number), the client window's XID for a window.
struct CaptureItem {
  ItemKind kind = ItemKind::Monitor;
  std::uint64_t handle = 0;
};

// Per frame: a handler asks the capture to end after this frame.
class FrameControl {
 public:
  void stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }

 private:
  bool stopped_ = false;
};

// What the factory receives. Handlers never touch the capture's X connection: frames
// come in memory.
struct HandlerContext {
  CaptureItem item;
};

class FrameHandler {
 public:
  virtual ~FrameHandler() = default;
  virtual std::expected<void, HandlerError> on_frame_arrived(const engine::Frame& frame, FrameControl& control) = 0;
  virtual std::expected<void, HandlerError> on_closed() = 0;
};

// Builds the session's handler; captures the handler settings (moved in by the session).
using HandlerFactory = std::function<std::expected<std::unique_ptr<FrameHandler>, HandlerError>(const HandlerContext&)>;

// The handler behind its lock, shared by the capture thread, the CaptureControl and the
// session's own users.
struct SharedHandler {
  std::mutex mutex;
  std::unique_ptr<FrameHandler> handler;

  // The concrete handler, for a session that knows what its factory built.
  // Call with `mutex` held.
  template <class H>
  H& as() {
    return static_cast<H&>(*handler);
  }
};

}  // namespace pelko::capture
