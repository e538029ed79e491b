#pragma once
// Private xcb helpers shared by the X11 capture backend and the X11 queries.
// Not part of the engine's interface: nothing outside engine/capture includes this.
#include "base/malloced.h"
#include "engine/capture/capture_api.h"
#include "engine/capture/errors.h"
#include "engine/capture/queries.h"
#include "engine/capture/targets.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelko::capture::x11 {

// An xcb reply or error (malloc'd by xcb).
template <class T>
using Reply = Malloced<T>;

// One private connection to $DISPLAY.
class Connection {
 public:
  static std::expected<Connection, XFailure> open();
  Connection(Connection&& o) noexcept : c_(std::exchange(o.c_, nullptr)), screen_(o.screen_) {}
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  xcb_connection_t* get() const { return c_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  bool broken() const { return xcb_connection_has_error(c_) != 0; }
  xcb_atom_t atom(const char* name) const;

 private:
  Connection(xcb_connection_t* c, xcb_screen_t* s) : c_(c), screen_(s) {}
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
};

// A failed request (Request, with the X error's code and request), or Broken when no
// error came back; `what` says what was being done.
XFailure x_error(const xcb_generic_error_t* e, const char* what);

std::optional<std::vector<std::uint32_t>> cardinal_property(const Connection& c, xcb_window_t w, xcb_atom_t name,
                                                            xcb_atom_t type);
std::optional<std::string> text_property(const Connection& c, xcb_window_t w, xcb_atom_t name, xcb_atom_t type);

struct Monitor {
  xcb_atom_t name = 0;  // the handle
  bool primary = false;
  std::int16_t x = 0, y = 0;
  std::uint16_t width = 0, height = 0;
  std::vector<xcb_randr_output_t> outputs;
};
// RandR 1.5 active monitors in the server's order; without RandR 1.5, the whole screen
// as one monitor named after the root.
std::expected<std::vector<Monitor>, XFailure> monitors(const Connection& c);

// The display and window queries of queries.h, for an X11 session.
#include "engine/capture/backend_queries.h"  // IWYU pragma: keep

}  // namespace pelko::capture::x11
