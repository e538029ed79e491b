#pragma once
// What a capture backend offers the capture thread.
//
// capture_thread.cpp owns the protocol (start handshake, halt flag, handler lock, error
// slot, quit signal, stop and join); a backend only talks to the display system. The X11
// backend is capture_x11.cpp; tests plug in synthetic backends through the overload of
// start_capture_thread below.
//
// Call order, all on the capture thread, each step only if the one before succeeded:
//   create_device -> (handler factory) -> convert_item -> capture_supported -> (option
//   checks through supports) -> create_capture -> start -> run
//   -> shut_down -> stop. The backend object is destroyed on the capture thread after the
//   last call it got (its destructor releases whatever is left, failures ignored).
// run() is the message loop: it delivers frames and the closed notice through the
// CaptureSink (which takes the handler lock itself) and returns when the QuitSignal has
// been posted, or, once the sink reports a halt, when no quit came within a moment.
#include "engine/capture/capture.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelko::engine::capture {

// Feature levels as 0xMm00 (10.0 = 0xA000), the order the device is asked for them in.
inline constexpr int kLevel9_1 = 0x9100, kLevel9_2 = 0x9200, kLevel9_3 = 0x9300, kLevel10_0 = 0xA000,
                     kLevel10_1 = 0xA100, kLevel11_0 = 0xB000, kLevel11_1 = 0xB100;
// The levels requested, first preferred: seven, or five without 11.x when `capped`.
std::vector<int> requested_feature_levels(bool capped);
// Only the presence of PELKO_CAP_FL10 counts, never its value.
bool feature_levels_capped_by_environment();
// The first requested level the device supports; below 10.0 (or none) is refused.
std::expected<int, Direct3DError> reached_feature_level(int device_max, const std::vector<int>& requested);

enum class CaptureOption { Cursor, Border, SecondaryWindows, MinimumUpdateInterval, DirtyRegion };
// The support checks in their fixed order, for every setting not at keep; the first
// unsupported one decides. `supported(option, value)` answers for one requested value.
std::expected<void, CaptureApiError> check_capture_options(
    const CaptureSettings& settings, const std::function<bool(CaptureOption, std::uint8_t)>& supported);

// (seconds * 1e9 + nanoseconds) / 100, truncating.
std::int64_t interval_to_100ns(const Interval& interval);

// Frames only on change, no more often than the interval, and one at start.
class UpdateThrottle {
 public:
  explicit UpdateThrottle(std::int64_t interval_100ns) : interval_(interval_100ns) {}
  void mark_dirty() { dirty_ = true; }
  bool dirty() const { return dirty_; }
  // A frame is due now.
  bool due(std::int64_t now) const { return dirty_ && (!last_ || now - *last_ >= interval_); }
  // How long until a pending frame is due (0 when due); none when nothing is pending.
  std::optional<std::int64_t> wait(std::int64_t now) const {
    if (!dirty_) return std::nullopt;
    if (!last_ || now - *last_ >= interval_) return 0;
    return *last_ + interval_ - now;
  }
  void delivered(std::int64_t now) {
    dirty_ = false;
    last_ = now;
  }

 private:
  std::int64_t interval_;
  bool dirty_ = true;
  std::optional<std::int64_t> last_;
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
  virtual void deliver(const Frame& frame) = 0;
  // The item has gone: halt, on_closed under the lock, quit.
  virtual void item_closed() = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // The device: returns the highest feature level it offers, or WindowsError.
  virtual std::expected<int, Direct3DError> create_device() = 0;
  virtual bool convert_item(const CaptureItem& item) = 0;
  // The display system can capture this item at all (else Unsupported).
  virtual bool capture_supported() = 0;
  // One value of one option; asked only for options not at keep.
  virtual bool supports(CaptureOption option, std::uint8_t value) = 0;
  virtual std::expected<void, CaptureApiError> create_capture(const CaptureSettings& settings) = 0;
  virtual std::expected<void, CaptureApiError> start() = 0;
  virtual void run(CaptureSink& sink, QuitSignal& quit) = 0;
  // The dispatcher-queue shutdown's twin; the X11 backend has nothing to shut down.
  virtual std::expected<void, CaptureError::Kind> shut_down() { return {}; }
  // Orderly stop. A failure text ends the thread abnormally (FailedToJoinThread at stop).
  virtual std::expected<void, std::string> stop() = 0;
};

using BackendFactory = std::function<std::unique_ptr<CaptureBackend>()>;

std::expected<CaptureControl, CaptureError> start_capture_thread(CaptureSettings settings, BackendFactory backend);

std::unique_ptr<CaptureBackend> make_x11_backend();

}  // namespace pelko::engine::capture
