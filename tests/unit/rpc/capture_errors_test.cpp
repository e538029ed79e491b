// The page's texts for capture failures, made from the facts the X11 backend reports:
// one row per fact, with the exact text the page has always been sent.
#include "rpc/capture_errors.h"
#include "rpc/session.h"

#include <gtest/gtest.h>

namespace pelko::rpc {
namespace {

using capture::CaptureError;
using capture::MonitorError;
using capture::WindowError;
using capture::XFailure;

// Shorthand for an X failure. `code` and `subject` default to empty, and the request's major and
// minor numbers keep their own defaults.
XFailure x(XFailure::Kind kind, int code = 0, std::string subject = {}) {
  return XFailure{.kind = kind, .code = code, .subject = std::move(subject)};
}

// Wraps a capture failure as the error a session start reports, with the X failure that caused it
// where there is one.
session::StartError start(CaptureError::Kind kind, XFailure f = {}) {
  return capture::capture_error(kind, std::move(f));
}

// The handler's own error is set after construction, because capture_error takes just the kind and
// an X failure.
session::StartError start_with_handler(CaptureError::Kind kind, capture::HandlerError h) {
  auto e = capture::capture_error(kind);
  e.handler = std::move(h);
  return e;
}

// True means that the extension is missing.
session::StartError lacking(bool shm, bool damage) {
  auto e = capture::capture_error(CaptureError::Kind::LacksExtensions);
  e.missing = {.shm = shm, .damage = damage};
  return e;
}

// Window and monitor failures convert to the same StartError type, so one table and one text
// function cover them together with the capture failures.
session::StartError window(WindowError::Kind kind, XFailure f = {}) { return WindowError{kind, std::move(f)}; }
session::StartError monitor(MonitorError::Kind kind, XFailure f = {}) { return MonitorError{kind, std::move(f)}; }

// Where an error number is known, it forms the low part of the printed code: 2 gives 0x80070002
// and 28, hexadecimal 1C, gives 0x8007001C. An errno of 0 falls back to 0x80004005, as do a
// missing screen, a broken connection and a window without a process.
TEST(CaptureErrorTexts, EachFactGivesThePagesText) {
  using CK = CaptureError::Kind;
  using XK = XFailure::Kind;
  // A failed request prints its error code, its major and minor numbers and what was being done;
  // the code 8 comes back in 0x80070008.
  const XFailure request{.kind = XK::Request, .code = 8, .major = 140, .minor = 42, .subject = "listing the monitors"};
  // Several facts lead to this one message: either extension missing, both missing, or a handler
  // error whose text names the feature level.
  const std::string too_old(kGraphicsTooOldMessage);
  // The system's words, such as "No space left on device", come from the C library's text for the
  // number. Subject and message are nested inside quoted text, so quotes within them come out
  // escaped, as in the \":4242\" row.
  struct Case {
    const char* fact;
    session::StartError error;
    std::string text;
  } cases[] = {
      {"session's own message", std::string("a recording is already running"), "a recording is already running"},
      {"thread did not start", start(CK::ThreadFailed), "FailedToJoinThread"},
      {"no X server", start(CK::NoServer, x(XK::NoServer, 2, ":4242")),
       R"(DirectXError(WindowsError(Error { code: HRESULT(0x80070002), message: "cannot connect to the X server \":4242\"" })))"},
      {"no such screen", start(CK::NoServer, x(XK::NoScreen)),
       R"(DirectXError(WindowsError(Error { code: HRESULT(0x80004005), message: "the X server has no such screen" })))"},
      {"no MIT-SHM", lacking(true, false), too_old},
      {"no DAMAGE", lacking(false, true), too_old},
      {"neither", lacking(true, true), too_old},
      {"handler refuses", start_with_handler(CK::NewHandlerError, capture::HandlerError::text("no encoder")),
       R"(NewHandlerError("no encoder"))"},
      {"handler text naming the level",
       start_with_handler(CK::NewHandlerError, capture::HandlerError::text("FeatureLevelNotSatisfied")), too_old},
      {"window or monitor gone", start(CK::ItemGone), "ItemConvertFailed"},
      {"pixels not BGRA", start(CK::Unsupported), "GraphicsCaptureApiError(Unsupported)"},
      {"shared memory refused", start(CK::SetUpFailed, x(XK::System, 28, "shmget")),
       R"(GraphicsCaptureApiError(WindowsError(Error { code: HRESULT(0x8007001C), message: "shmget: No space left on device" })))"},
      {"connection broke in set-up", start(CK::SetUpFailed, x(XK::Broken, 0, "reading the window")),
       R"(GraphicsCaptureApiError(WindowsError(Error { code: HRESULT(0x80004005), message: "reading the window failed: the X connection is broken" })))"},
      {"started twice", start(CK::AlreadyStarted), "GraphicsCaptureApiError(AlreadyStarted)"},
      {"title not UTF-8", window(WindowError::Kind::NotUtf8), "Failed to convert a Windows string from UTF-16"},
      {"bad window id", window(WindowError::Kind::X, x(XK::NoSuchWindow)),
       "A Windows API call failed: no such window (0x80070003)"},
      {"no process", window(WindowError::Kind::X, x(XK::NoProcess)),
       "A Windows API call failed: the window names no process (0x80004005)"},
      {"executable unreadable", window(WindowError::Kind::X, x(XK::System, 2, "/proc/7/exe")),
       "A Windows API call failed: /proc/7/exe: No such file or directory (0x80070002)"},
      {"errno without a number", window(WindowError::Kind::X, x(XK::System, 0, "readlink")),
       "A Windows API call failed: readlink: Success (0x80004005)"},
      {"no monitor of that number", monitor(MonitorError::Kind::NoSuchNumber), "Failed to find the specified monitor."},
      {"monitor gone", monitor(MonitorError::Kind::Gone), "Failed to get monitor information."},
      {"no refresh rate", monitor(MonitorError::Kind::NoRefreshRate), "Failed to get the monitor's display settings."},
      {"monitor request failed", monitor(MonitorError::Kind::X, request),
       "A Windows API call failed: listing the monitors failed: X error 8 (major 140, minor 42) (0x80070008)"},
  };
  // Every row goes through the same function, whichever type of error the variant holds; `fact`
  // names the row that fails.
  for (const auto& c : cases) EXPECT_EQ(start_error_text(c.error), c.text) << c.fact;
  // Listing the targets has its own entry point but uses the wording of a failed window call. An
  // empty server name still shows its pair of quotes.
  EXPECT_EQ(capture_targets_error_message(x(XK::NoServer, 1, "")),
            "A Windows API call failed: cannot connect to the X server \"\" (0x80070001)");
  // The rows above compare against the constant itself and would not notice a change in its
  // wording; the length catches one that adds or removes characters.
  EXPECT_EQ(kGraphicsTooOldMessage.size(), 225u);
}

// Stopping has its own error type: three kinds map to a fixed word, and a handler's failure is
// quoted inside two wrappers.
TEST(CaptureErrorTexts, EachStopFactGivesThePagesText) {
  using K = capture::CaptureControlError::Kind;
  struct Case {
    capture::CaptureControlError error;
    std::string text;
  } cases[] = {
      {{K::ThreadFailed, {}}, "FailedToJoinThread"},
      {{K::AlreadyStopped, {}}, "ThreadHandleIsTaken"},
      {{K::WakeFailed, {}}, "FailedToPostThreadMessage"},
      {{K::HandlerFailed, capture::HandlerError::text("tab\there \"q\" \x01")},
       R"(GraphicsCaptureApiError(FrameHandlerError("tab\there \"q\" \u{1}")))"},
  };
  // The table has no separate name per row, so the expected text also labels a failure.
  for (const auto& c : cases) EXPECT_EQ(stop_error_text(c.error), c.text) << c.text;
  // A message that is already text passes through without any wrapping.
  EXPECT_EQ(stop_error_text(std::string("no recording is running")), "no recording is running");
}

}  // namespace
}  // namespace pelko::rpc
