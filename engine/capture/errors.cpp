/*
 * Words the typed errors as plain text. Each kind uses just the fields that it fills, and a stop
 * error caused by the handler ends with the handler error's own description, which may come from
 * the media encoder.
 */
#include "engine/capture/errors.h"

#include "base/text.h"

#include <fmt/format.h>

#include <cstring>

namespace pelko::capture {

std::string describe(const XFailure& f) {
  using K = XFailure::Kind;
  // No default label, so the compiler can warn when a new kind lacks a case; the return below
  // covers values outside the enum.
  switch (f.kind) {
    case K::NoServer: return fmt::format("cannot connect to the X server \"{}\"", f.subject);
    case K::NoScreen: return "the X server has no such screen";
    case K::Broken: return fmt::format("{} failed: the X connection is broken", f.subject);
    case K::Request:
      return fmt::format("{} failed: X error {} (major {}, minor {})", f.subject, f.code, f.major, f.minor);
    case K::System: return fmt::format("{}: {}", f.subject, std::strerror(f.code));
    case K::NoProcess: return "the window names no process";
    case K::NoSuchWindow: return "no such window";
    // The subject is already the full message, so the code is left out.
    case K::Desktop: return f.subject;
  }
  return {};
}

std::string quoted_debug_text(std::string_view message) { return text::quoted(message, text::Quoting::Debug); }

std::string describe(const HandlerError& e) {
  if (const auto* text = std::get_if<std::string>(&e.cause)) return *text;
  // The cause is not text here, so it holds the encoder's error, the one other alternative.
  return media::describe(std::get<media::VideoEncoderError>(e.cause));
}

std::string describe(const CaptureControlError& e) {
  using K = CaptureControlError::Kind;
  switch (e.kind) {
    case K::ThreadFailed: return "the capture thread ended abnormally";
    case K::AlreadyStopped: return "the capture was already stopped";
    case K::WakeFailed: return "the capture thread could not be told to stop";
    case K::HandlerFailed: return "the frame handler failed: " + describe(e.handler);
  }
  return {};
}

}  // namespace pelko::capture
