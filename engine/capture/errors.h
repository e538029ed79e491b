#pragma once
// The capture engine's typed errors, in the X11 backend's own facts.
//
// The engine says what happened (no X server at $DISPLAY, the server lacks MIT-SHM or
// DAMAGE, X error 3 on request 53, errno 28 from shmget, the window is gone); the texts the
// page sees for a failed start, stop or query are made from these facts in
// rpc/capture_errors.cpp; describe() gives plain descriptions for the log.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "engine/media/encoder_error.h"

namespace pelko::capture {

// A failure of the X connection, of one X request or of a system call beside them.
struct XFailure {
  enum class Kind {
    NoServer,      // xcb_connect failed: `code` is xcb's connection error, `subject` the DISPLAY value
    NoScreen,      // the server has no screen of the number DISPLAY names
    Broken,        // the connection broke while doing `subject`
    Request,       // X error `code` on request `major`/`minor` while doing `subject`
    System,        // errno `code` from `subject` (a call, or a path and the call on it)
    NoProcess,     // the window names no process (no _NET_WM_PID, no X-Resource answer)
    NoSuchWindow,  // the handle cannot be an X window id
    Desktop,       // the Wayland desktop, its bus, portal or PipeWire failed: `subject` says how, in
                   // full; `code` a Windows-style error number when one fits (cancelled, timed out)
  };
  Kind kind = Kind::Broken;
  int code = 0;
  std::uint8_t major = 0;
  std::uint16_t minor = 0;
  std::string subject;
};
// In the backend's words: "cannot connect to the X server \":1\"",
// "MIT-SHM attach failed: X error 10 (major 130, minor 1)", "shmget: No space left on device".
std::string describe(const XFailure& f);

// `"text"` with quotes, backslashes and control characters escaped.
std::string quoted_debug_text(std::string_view text);

// A handler's own error: the engine stores, moves and releases it; rpc words it.
struct HandlerError {
  // The handler's own text, or its encoder's typed error.
  std::variant<std::string, media::VideoEncoderError> cause;

  static HandlerError text(std::string message) { return {std::move(message)}; }
  static HandlerError encoder(media::VideoEncoderError e) { return {std::move(e)}; }
  friend bool operator==(const HandlerError&, const HandlerError&) = default;
};
// A plain description, for the log: the text, or the encoder's error described.
std::string describe(const HandlerError& e);

// The window queries' error.
struct WindowError {
  enum class Kind {
    NotUtf8,  // the title or the executable's name is not valid UTF-8
    X,        // the server or the system failed: `x`
  };
  Kind kind = Kind::X;
  XFailure x;  // X only
};

// The monitor queries' error.
struct MonitorError {
  enum class Kind {
    NoSuchNumber,   // no monitor has that display number
    Gone,           // the handle names no current RandR monitor
    NoRefreshRate,  // the monitor's CRTC mode gives no rate
    X,              // the server failed: `x`
  };
  Kind kind = Kind::NoSuchNumber;
  XFailure x;  // X only
};

// X extensions a capture needs that the server lacks.
struct MissingExtensions {
  bool shm = false;     // MIT-SHM
  bool damage = false;  // DAMAGE
};

// Why a capture did not start (or, FrameHandlerError, how a running one ended).
struct CaptureError {
  enum class Kind {
    ThreadFailed,       // the capture thread could not start or ended without a result
    NoServer,           // the capture's own X connection failed: `x`
    LacksExtensions,    // the server lacks what capture needs: `missing`
    NewHandlerError,    // the handler factory refused: `handler`
    ItemGone,           // the window or monitor does not exist (any more)
    Unsupported,        // the item's pixels are not 32-bit BGRA, or a window without Composite
    SetUpFailed,        // an X request or shared-memory call of the set-up failed: `x`
    AlreadyStarted,     // the backend was started twice
    FrameHandlerError,  // the handler failed on a frame or at the close: `handler`
  };
  Kind kind = Kind::ThreadFailed;
  XFailure x;                 // NoServer, SetUpFailed
  MissingExtensions missing;  // LacksExtensions
  HandlerError handler;       // NewHandlerError, FrameHandlerError
};

// How a stop went wrong.
struct CaptureControlError {
  enum class Kind {
    ThreadFailed,    // the capture thread ended abnormally or could not be joined
    AlreadyStopped,  // the control no longer holds a thread: it was stopped before
    WakeFailed,      // the stop could not be handed to the capture thread
    HandlerFailed,   // the frame handler's error had ended the capture: `handler`
  };
  Kind kind = Kind::ThreadFailed;
  HandlerError handler;  // HandlerFailed
};
// A plain description, for the log ("the frame handler failed: ...").
std::string describe(const CaptureControlError& e);

// Small constructors, for readable call sites and tests.
inline CaptureError capture_error(CaptureError::Kind kind) {
  CaptureError e;
  e.kind = kind;
  return e;
}
inline CaptureError capture_error(CaptureError::Kind kind, XFailure x) {
  CaptureError e;
  e.kind = kind;
  e.x = std::move(x);
  return e;
}

}  // namespace pelko::capture
