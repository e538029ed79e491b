// The capture thread's protocol driven by a scripted backend: every start failure and
// stop result with its exact text (as rpc words it for the page), frame delivery,
// closing and stopping.
#include "engine/capture/capture_api.h"
#include "rpc/capture_errors.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace pelko::capture {
namespace {

// The test fills in the plan before the capture starts, and the backend reads it on the capture
// thread. The two atomic flags carry news the other way while that thread runs. A Script must
// outlive the thread, since the backend holds only a reference.
struct Script {
  std::optional<CaptureError> connect_error;
  bool find = true;
  bool supported = true;
  std::optional<CaptureError> create_error;
  std::optional<CaptureError> start_error;
  int frames = 0;
  bool close = false;
  std::optional<std::string> stop_error;
  bool throw_in_run = false;
  // Filled in by the backend.
  std::atomic<bool> run_entered = false;
  std::atomic<bool> script_done = false;  // every scripted frame and close was handed over

  // Lets the scripted part of run() finish before the test stops the capture.
  void wait_until_done() const {
    // Gives up silently after about five seconds, so a stuck backend shows in the test's later
    // checks and not here.
    for (int i = 0; i < 5000 && !script_done; ++i) usleep(1000);
  }
};

class ScriptedBackend final : public CaptureBackend {
 public:
  explicit ScriptedBackend(Script& s) : s_(s) {}
  std::expected<void, CaptureError> connect() override {
    if (s_.connect_error) return std::unexpected(*s_.connect_error);
    return {};
  }
  bool find_item(const CaptureItem&) override { return s_.find; }
  bool capture_supported() override { return s_.supported; }
  std::expected<void, CaptureError> create_capture(const CaptureSettings&) override {
    if (s_.create_error) return std::unexpected(*s_.create_error);
    return {};
  }
  std::expected<void, CaptureError> start() override {
    if (s_.start_error) return std::unexpected(*s_.start_error);
    return {};
  }
  // Plays the scripted frames and close, reports that it is done, then stays in the loop like a
  // live backend until it is told to quit or the sink has halted.
  void run(CaptureSink& sink, QuitSignal& quit) override {
    s_.run_entered = true;
    if (s_.throw_in_run) {
      // Set before the throw, or wait_until_done would sit out its whole limit.
      s_.script_done = true;
      throw std::runtime_error("backend broke");
    }
    std::uint8_t pixel[4] = {};
    for (int i = 0; i < s_.frames; ++i) {
      // Asked before each frame, so a handler that stops or fails at frame 2 of 10 has seen
      // exactly three: 0, 1 and 2.
      if (sink.halted()) break;
      engine::Frame f;
      // The pixel lives on this stack frame, so the data pointer is good only while run() is
      // active. One pixel of four bytes gives the stride of 4.
      f.data = pixel;
      f.width = f.height = 1;
      f.stride = 4;
      f.system_relative_time = i;
      sink.deliver(f);
    }
    // Sent even when a frame has already halted the sink; the case where a close fails after a
    // frame error depends on it.
    if (s_.close) sink.item_closed();
    s_.script_done = true;
    while (true) {
      pollfd p{quit.fd(), POLLIN, 0};
      // While the capture is live, only the quit signal ends the wait. Once halted, the wait lasts
      // at most 200 ms and run() returns with or without a signal. An interrupted poll gives a
      // negative result and goes round again.
      int n = poll(&p, 1, sink.halted() ? 200 : -1);
      if (n > 0 || sink.halted()) return;
    }
  }
  std::expected<void, std::string> stop() override {
    if (s_.stop_error) return std::unexpected(*s_.stop_error);
    return {};
  }

 private:
  Script& s_;
};

// The counts are atomic because the handler changes them on the capture thread while the test
// holds the log. The other fields are set before the start. Frame indexes begin at 0, so -1 means
// that the event does not happen.
struct HandlerLog {
  std::atomic<int> built = 0, destroyed = 0, frames = 0, closed = 0;
  std::optional<HandlerError> new_error;
  int error_at_frame = -1;  // on_frame_arrived fails at this index
  int stop_at_frame = -1;   // FrameControl::stop at this index
  std::optional<HandlerError> closed_error;
};

class ScriptedHandler : public FrameHandler {
 public:
  explicit ScriptedHandler(HandlerLog& log) : log_(log) { ++log_.built; }
  ~ScriptedHandler() override { ++log_.destroyed; }
  std::expected<void, HandlerError> on_frame_arrived(const engine::Frame&, FrameControl& control) override {
    // The old value is this frame's index, and the counter then holds the number of frames seen.
    // Stop and error are tested separately so that one call can do both.
    int i = log_.frames++;
    if (i == log_.stop_at_frame) control.stop();
    if (i == log_.error_at_frame) return std::unexpected(HandlerError::text("bad frame"));
    return {};
  }
  std::expected<void, HandlerError> on_closed() override {
    ++log_.closed;
    if (log_.closed_error) return std::unexpected(*log_.closed_error);
    return {};
  }

 private:
  HandlerLog& log_;
};

CaptureSettings settings_for(HandlerLog& log, std::uint32_t fps = 60) {
  return session_capture_settings(
      {ItemKind::Window, 42}, fps,
      [&log](const HandlerContext&) -> std::expected<std::unique_ptr<FrameHandler>, HandlerError> {
        // Refusing before the handler is constructed keeps the built count at 0, which the start
        // tests rely on.
        if (log.new_error) return std::unexpected(*log.new_error);
        return std::make_unique<ScriptedHandler>(log);
      });
}

std::expected<CaptureControl, CaptureError> start(Script& script, HandlerLog& log, std::uint32_t fps = 60) {
  return start_capture_thread(settings_for(log, fps), [&script] { return std::make_unique<ScriptedBackend>(script); });
}

TEST(CaptureStart, FailuresBeforeTheHandshakeAreTheStartError) {
  const XFailure no_server{.kind = XFailure::Kind::NoServer, .code = 2, .subject = ":9"};
  const XFailure bad_window{
      .kind = XFailure::Kind::Request, .code = 3, .major = 142, .minor = 1, .subject = "redirecting the window"};
  auto no_shm = capture_error(CaptureError::Kind::LacksExtensions);
  no_shm.missing.shm = true;
  struct Case {
    const char* what;
    std::function<void(Script&, HandlerLog&)> setup;
    std::string text;
    // Shows where the start broke off: the handler is made after the connection succeeds and
    // before the item is looked up, so only failures from the lookup onwards find one built.
    bool handler_built;
  } cases[] = {
      {"no X server",
       [&](Script& s, HandlerLog&) { s.connect_error = capture_error(CaptureError::Kind::NoServer, no_server); },
       R"(DirectXError(WindowsError(Error { code: HRESULT(0x80070002), message: "cannot connect to the X server \":9\"" })))",
       false},
      {"server without MIT-SHM", [&](Script& s, HandlerLog&) { s.connect_error = no_shm; },
       std::string(::pelko::rpc::kGraphicsTooOldMessage), false},
      {"handler refuses", [](Script&, HandlerLog& l) { l.new_error = HandlerError::text("no \"encoder\""); },
       R"(NewHandlerError("no \"encoder\""))", false},
      {"no item", [](Script& s, HandlerLog&) { s.find = false; }, "ItemConvertFailed", true},
      {"unsupported", [](Script& s, HandlerLog&) { s.supported = false; }, "GraphicsCaptureApiError(Unsupported)",
       true},
      {"set-up request fails",
       [&](Script& s, HandlerLog&) { s.create_error = capture_error(CaptureError::Kind::SetUpFailed, bad_window); },
       R"x(GraphicsCaptureApiError(WindowsError(Error { code: HRESULT(0x80070003), message: "redirecting the window failed: X error 3 (major 142, minor 1)" })))x",
       true},
      {"started twice",
       [](Script& s, HandlerLog&) { s.start_error = capture_error(CaptureError::Kind::AlreadyStarted); },
       "GraphicsCaptureApiError(AlreadyStarted)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script script;
    HandlerLog log;
    c.setup(script, log);
    auto r = start(script, log);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(::pelko::rpc::capture_start_error_message(r.error()), c.text);
    EXPECT_EQ(log.built, c.handler_built ? 1 : 0);
    EXPECT_EQ(log.destroyed, log.built);  // released on the thread, which was joined
    // A failed start must never reach run(), whichever step refused.
    EXPECT_FALSE(script.run_entered);
  }
}

// Each case starts successfully, so whatever goes wrong afterwards can only come out of stop().
// The first stop gives the capture's result and uses up the thread handle; a second one reports
// that the handle is taken.
TEST(CaptureStop, ReportsHowTheCaptureEnded) {
  // What the backend and the handler do; the rest of Script and HandlerLog as they start.
  struct Setup {
    int frames = 0;
    int error_at_frame = -1;
    int stop_at_frame = -1;
    bool close = false;
    std::optional<HandlerError> closed_error;
    std::optional<std::string> stop_error;
    bool throw_in_run = false;
  };
  struct Case {
    const char* what;
    Setup setup;
    std::string text;  // empty: success
    int closed;
  } cases[] = {
      {"plain stop", {}, "", 0},
      {"frame error",
       {.frames = 3, .error_at_frame = 0},
       R"(GraphicsCaptureApiError(FrameHandlerError("bad frame")))",
       0},
      {"error and stop in one call",
       {.frames = 3, .error_at_frame = 1, .stop_at_frame = 1},
       R"(GraphicsCaptureApiError(FrameHandlerError("bad frame")))",
       0},
      {"handler stops", {.frames = 3, .stop_at_frame = 0}, "", 0},
      {"item closed", {.close = true}, "", 1},
      {"close fails after a frame error: the later error wins",
       {.frames = 1,
        .error_at_frame = 0,
        .close = true,
        .closed_error = HandlerError::encoder(media::VideoEncoderError::io_error("disk full"))},
       R"(GraphicsCaptureApiError(FrameHandlerError(IoError("disk full"))))",
       1},
      {"orderly stop fails", {.stop_error = "Failed to Close Frame Pool"}, "FailedToJoinThread", 0},
      {"backend throws", {.throw_in_run = true}, "FailedToJoinThread", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script script;
    HandlerLog log;
    script.frames = c.setup.frames;
    script.close = c.setup.close;
    script.stop_error = c.setup.stop_error;
    script.throw_in_run = c.setup.throw_in_run;
    log.error_at_frame = c.setup.error_at_frame;
    log.stop_at_frame = c.setup.stop_at_frame;
    log.closed_error = c.setup.closed_error;
    auto control = start(script, log);
    ASSERT_TRUE(control.has_value());
    // Without this wait the stop could overtake the script and end the capture before the frame or
    // close under test was handed over.
    script.wait_until_done();
    auto stopped = control->stop();
    if (c.text.empty()) {
      // The message is built only when the check fails, so error() is not called on a successful
      // result.
      EXPECT_TRUE(stopped.has_value()) << pelko::rpc::capture_stop_error_message(stopped.error());
    } else {
      ASSERT_FALSE(stopped.has_value());
      EXPECT_EQ(pelko::rpc::capture_stop_error_message(stopped.error()), c.text);
    }
    EXPECT_EQ(log.closed, c.closed);
    // The handler outlives the thread while the control still shares it.
    EXPECT_EQ(log.destroyed, 0);
    auto again = control->stop();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(pelko::rpc::capture_stop_error_message(again.error()), "ThreadHandleIsTaken");
  }
}

TEST(CaptureStop, NoFrameIsDeliveredOnceTheCaptureHalted) {
  Script script;
  script.frames = 10;
  HandlerLog log;
  log.stop_at_frame = 2;
  auto control = start(script, log);
  ASSERT_TRUE(control.has_value());
  script.wait_until_done();
  ASSERT_TRUE(control->stop().has_value());
  EXPECT_EQ(log.frames, 3);
}

TEST(CaptureStop, DroppingTheControlJoinsTheThread) {
  Script script;
  HandlerLog log;
  {
    auto control = start(script, log);
    ASSERT_TRUE(control.has_value());
    // The moved-to control is destroyed first and joins the thread. The emptied one follows and
    // must have nothing left to do.
    auto moved = std::move(*control);
  }
  EXPECT_TRUE(script.run_entered);
  EXPECT_EQ(log.destroyed, 1);
}

// A handler that stops its own capture (it owns the control, on the capture thread)
// cannot join its thread: the control keeps it, and the owner's next stop joins it.
TEST(CaptureStop, AStopFromTheCaptureThreadLeavesTheThreadForItsOwnerToJoin) {
  Script script;
  script.frames = 1;
  // The handler exists before start_capture_thread returns the control, so its address has to be
  // passed over later, and atomically. The control must not be moved after that.
  std::atomic<CaptureControl*> control_of_handler{nullptr};
  std::optional<std::string> stopped_itself;
  class SelfStopping final : public FrameHandler {
   public:
    SelfStopping(std::atomic<CaptureControl*>& control, std::optional<std::string>& result)
        : control_(control), result_(result) {}
    std::expected<void, HandlerError> on_frame_arrived(const engine::Frame&, FrameControl&) override {
      // The first frame may come before the test has stored the address, so the handler waits for
      // it, for about five seconds at most.
      for (int i = 0; i < 5000 && !control_.load(); ++i) usleep(1000);
      if (auto* control = control_.load()) {
        auto r = control->stop();
        result_ = r ? "" : pelko::rpc::capture_stop_error_message(r.error());
      }
      return {};
    }
    std::expected<void, HandlerError> on_closed() override { return {}; }

   private:
    std::atomic<CaptureControl*>& control_;
    std::optional<std::string>& result_;
  };
  auto settings = session_capture_settings(
      {ItemKind::Window, 42}, 60,
      [&](const HandlerContext&) -> std::expected<std::unique_ptr<FrameHandler>, HandlerError> {
        return std::make_unique<SelfStopping>(control_of_handler, stopped_itself);
      });
  auto control =
      start_capture_thread(std::move(settings), [&script] { return std::make_unique<ScriptedBackend>(script); });
  ASSERT_TRUE(control.has_value());
  control_of_handler = &*control;
  script.wait_until_done();
  // The plain string can be read here because the handler wrote it before the backend set its
  // atomic done flag, which the wait above has seen.
  ASSERT_EQ(stopped_itself, "FailedToJoinThread");
  EXPECT_TRUE(control->stop().has_value());  // joined here, and it ended cleanly
  auto again = control->stop();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(pelko::rpc::capture_stop_error_message(again.error()), "ThreadHandleIsTaken");
}

}  // namespace
}  // namespace pelko::capture
