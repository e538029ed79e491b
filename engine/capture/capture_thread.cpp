// The capture thread's protocol: start handshake, frame and close delivery under the
// handler lock, the error slot, the quit signal, and the stop that joins the thread.
#include "engine/capture/capture_api.h"

#include "base/log.h"
#include "base/thread.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

namespace pelko::capture {

struct CaptureThreadState {
  std::mutex mutex;
  std::condition_variable changed;
  bool handshake_sent = false;
  bool ended = false;
  bool abnormal = false;  // the thread left no result
  std::optional<CaptureError> result;
  std::shared_ptr<CaptureHalt> halt = std::make_shared<CaptureHalt>(false);
  std::shared_ptr<SharedHandler> handler;
  QuitSignal quit;
};

namespace {

// The handler error kept for the capture's result; the latest one wins.
class HandlerErrorSlot {
 public:
  void store(HandlerError e) {
    std::lock_guard lock(mutex_);
    error_ = std::move(e);
  }
  std::optional<HandlerError> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(error_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<HandlerError> error_;
};

class Delivery final : public CaptureSink {
 public:
  Delivery(CaptureThreadState& state, SharedHandler& handler, HandlerErrorSlot& slot)
      : state_(state), handler_(handler), slot_(slot) {}

  bool halted() const override { return state_.halt->load(); }

  void deliver(const engine::Frame& frame) override {
    if (halted()) return;
    FrameControl control;
    std::expected<void, HandlerError> r;
    {
      std::lock_guard lock(handler_.mutex);
      r = handler_.handler->on_frame_arrived(frame, control);
    }
    // The slot's lock is taken only after the handler's lock is released.
    if (!r) slot_.store(std::move(r.error()));
    if (!r || control.stopped()) end_capture();
  }

  void item_closed() override {
    state_.halt->store(true);
    std::expected<void, HandlerError> r;
    {
      std::lock_guard lock(handler_.mutex);
      r = handler_.handler->on_closed();
    }
    if (!r) slot_.store(std::move(r.error()));
    state_.quit.post();
  }

 private:
  void end_capture() {
    state_.halt->store(true);
    state_.quit.post();
  }

  CaptureThreadState& state_;
  SharedHandler& handler_;
  HandlerErrorSlot& slot_;
};

CaptureError with_handler(CaptureError::Kind kind, HandlerError e) {
  auto r = capture_error(kind);
  r.handler = std::move(e);
  return r;
}

struct ThreadOutcome {
  std::optional<CaptureError> error;
  bool abnormal = false;
};

// About half a frame's conversion: shorter than the default slice of the threads it
// competes with (the encoder's, busy processes'), so the woken capture thread takes a
// core from them sooner.
constexpr std::chrono::microseconds kCaptureSlice{1000};

ThreadOutcome run_capture_thread(CaptureThreadState& state, CaptureSettings settings, const BackendFactory& factory) {
  std::unique_ptr<CaptureBackend> backend = factory ? factory() : nullptr;
  if (!backend) return {.abnormal = true};

  if (auto connected = backend->connect(); !connected) return {std::move(connected.error())};

  HandlerErrorSlot slot;
  HandlerContext context{settings.item};
  auto built = settings.handler_factory ? settings.handler_factory(context)
                                        : std::unexpected(HandlerError::text("no frame handler was given"));
  if (!built) return {with_handler(CaptureError::Kind::NewHandlerError, std::move(built.error()))};
  auto shared = std::make_shared<SharedHandler>();
  shared->handler = std::move(*built);

  if (!backend->find_item(settings.item)) return {capture_error(CaptureError::Kind::ItemGone)};
  if (!backend->capture_supported()) return {capture_error(CaptureError::Kind::Unsupported)};
  if (auto made = backend->create_capture(settings); !made) return {std::move(made.error())};
  if (auto started = backend->start(); !started) return {std::move(started.error())};

  {
    std::lock_guard lock(state.mutex);
    state.handler = shared;
    state.handshake_sent = true;
  }
  state.changed.notify_all();

  // Only the capture's own loop: threads it starts (a save's) keep the default slice.
  if (!thread::request_slice(kCaptureSlice)) log::debug(log::kTarget, "capture: the kernel kept its time slice");
  Delivery delivery(state, *shared, slot);
  backend->run(delivery, state.quit);
  state.quit.take();

  if (auto stopped = backend->stop(); !stopped) {
    std::fprintf(stderr, "%s\n", stopped.error().c_str());
    return {.abnormal = true};
  }
  backend.reset();
  if (auto e = slot.take()) return {with_handler(CaptureError::Kind::FrameHandlerError, std::move(*e))};
  return {};
}

void capture_thread_main(std::shared_ptr<CaptureThreadState> state, CaptureSettings settings, BackendFactory factory) {
  ThreadOutcome outcome;
  try {
    outcome = run_capture_thread(*state, std::move(settings), factory);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "capture thread failed: %s\n", e.what());
    outcome = {.abnormal = true};
  } catch (...) {
    outcome = {.abnormal = true};
  }
  {
    std::lock_guard lock(state->mutex);
    state->result = std::move(outcome.error);
    state->abnormal = outcome.abnormal;
    state->ended = true;
  }
  state->changed.notify_all();
}

}  // namespace

struct CaptureStarter {
  static std::expected<CaptureControl, CaptureError> start(CaptureSettings settings, BackendFactory factory) {
    CaptureControl control;
    control.state_ = std::make_shared<CaptureThreadState>();
    control.halt_ = control.state_->halt;
    try {
      control.thread_ = thread::NamedThread(
          "capture", [state = control.state_, settings = std::move(settings), factory = std::move(factory)]() mutable {
            capture_thread_main(std::move(state), std::move(settings), std::move(factory));
          });
    } catch (const std::system_error&) {
      return std::unexpected(capture_error(CaptureError::Kind::ThreadFailed));
    }
    auto& st = *control.state_;
    std::unique_lock lock(st.mutex);
    st.changed.wait(lock, [&] { return st.handshake_sent || st.ended; });
    if (st.handshake_sent) {
      control.handler_ = st.handler;
      return control;
    }
    lock.unlock();
    control.thread_.join();
    if (st.abnormal || !st.result) return std::unexpected(capture_error(CaptureError::Kind::ThreadFailed));
    return std::unexpected(std::move(*st.result));
  }
};

std::expected<CaptureControl, CaptureError> start_capture_thread(CaptureSettings settings, BackendFactory backend) {
  return CaptureStarter::start(std::move(settings), std::move(backend));
}

std::expected<CaptureControl, CaptureError> start_capture_thread(CaptureSettings settings) {
  return CaptureStarter::start(std::move(settings), [] { return make_session_backend(); });
}

CaptureControl::CaptureControl(CaptureControl&& other) noexcept
    : halt_(std::move(other.halt_)),
      handler_(std::move(other.handler_)),
      state_(std::move(other.state_)),
      thread_(std::move(other.thread_)) {}

CaptureControl& CaptureControl::operator=(CaptureControl&& other) noexcept {
  if (this != &other) {
    release();
    halt_ = std::move(other.halt_);
    handler_ = std::move(other.handler_);
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

CaptureControl::~CaptureControl() { release(); }

void CaptureControl::release() {
  if (!thread_.joinable()) return;
  // (void): a control let go has no one to tell how its capture ended.
  (void)stop();
  if (!thread_.joinable()) return;
  // Let go on its own capture thread (the last owner was a handler): nobody is left to
  // join it. The halt and quit of stop() end it; it is let go, and said so.
  log::error(log::kTarget, "capture: a capture control was dropped on its own thread; the thread ends unjoined");
  thread_.detach();
}

namespace {

// How long stop() waits for the capture thread before saying that a backend call hangs
// (and again after each such wait); it waits as long as it takes, as the join always did.
constexpr auto kStopWarnAfter = std::chrono::seconds(5);

}  // namespace

std::expected<void, CaptureControlError> CaptureControl::stop() {
  using K = CaptureControlError::Kind;
  if (halt_) halt_->store(true);
  if (!thread_.joinable()) return std::unexpected(CaptureControlError{K::AlreadyStopped, {}});
  bool posted;
  {
    std::lock_guard lock(state_->mutex);
    posted = state_->ended || state_->quit.post();
  }
  // A handler that stops its own capture from the capture thread cannot wait for it: the
  // halt and quit above end it, and the control keeps the thread for its owner's next
  // stop (or its release) on another thread to join.
  if (thread_.get_id() == std::this_thread::get_id()) return std::unexpected(CaptureControlError{K::ThreadFailed, {}});
  // Even an undelivered quit ends the thread: a halted capture leaves its loop on its own.
  {
    std::unique_lock lock(state_->mutex);
    auto waited = std::chrono::seconds(0);
    while (!state_->changed.wait_for(lock, kStopWarnAfter, [&] { return state_->ended; })) {
      waited += kStopWarnAfter;
      log::warn(log::kTarget, "capture: the capture thread has not ended {} s after its stop; a backend call hangs",
                waited.count());
    }
  }
  thread_.join();
  if (!posted) return std::unexpected(CaptureControlError{K::WakeFailed, {}});
  std::lock_guard lock(state_->mutex);
  if (state_->abnormal) return std::unexpected(CaptureControlError{K::ThreadFailed, {}});
  // After the handshake the only result a thread leaves is its handler's error.
  if (state_->result) return std::unexpected(CaptureControlError{K::HandlerFailed, state_->result->handler});
  return {};
}

}  // namespace pelko::capture
