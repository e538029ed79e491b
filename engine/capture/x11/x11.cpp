/*
 * Wraps a private xcb connection and the blocking queries made on it. Connection::open picks the
 * screen, and the free functions then send one request at a time and wait for its reply. Replies
 * are malloc'd, so each is held in a Reply and its contents are copied out before it is freed.
 * Property lookups turn failure into an empty optional, while opening and listing monitors report
 * an XFailure.
 */
#include "engine/capture/x11/x11.h"

#include <cstdlib>
#include <cstring>

namespace pelko::capture::x11 {

std::expected<Connection, XFailure> Connection::open() {
  int screen_number = 0;
  const char* display = std::getenv("DISPLAY");
  // xcb_connect returns a connection object even on failure, so the error path must disconnect it
  // too.
  xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
  if (int err = xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return std::unexpected(XFailure{.kind = XFailure::Kind::NoServer, .code = err, .subject = display ? display : ""});
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // DISPLAY ":0.1" gives screen_number 1, hence one step; rem reaches 0 if the server has fewer
  // screens.
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return std::unexpected(XFailure{.kind = XFailure::Kind::NoScreen});
  }
  // The screen points into setup data owned by the connection, so it is valid only until the
  // disconnect.
  return Connection(c, it.data);
}

Connection::~Connection() {
  if (c_) xcb_disconnect(c_);
}

xcb_atom_t Connection::atom(const char* name) const {
  // The 1 is only_if_exists: a name nobody has interned gives XCB_ATOM_NONE instead of a new atom,
  // and get_property then skips the round trip.
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

XFailure x_error(const xcb_generic_error_t* e, const char* what) {
  if (!e) return XFailure{.kind = XFailure::Kind::Broken, .subject = what};
  return XFailure{.kind = XFailure::Kind::Request,
                  .code = e->error_code,
                  .major = e->major_code,
                  .minor = e->minor_code,
                  .subject = what};
}

namespace {

Reply<xcb_get_property_reply_t> get_property(const Connection& c, xcb_window_t w, xcb_atom_t name, xcb_atom_t type,
                                             std::uint32_t longs) {
  if (name == XCB_ATOM_NONE) return nullptr;
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c.get(), xcb_get_property(c.get(), 0, w, name, type, 0, longs), nullptr));
  // The server answers type None for a property that is not set. One of a different type still
  // passes, with its real format but no data.
  if (!r || r->type == XCB_ATOM_NONE) return nullptr;
  return r;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> cardinal_property(const Connection& c, xcb_window_t w, xcb_atom_t name,
                                                            xcb_atom_t type) {
  // The limit counts 4-byte units: 65536 of them is 256 KiB, and anything beyond is cut off.
  auto r = get_property(c, w, name, type, 1 << 16);
  if (!r || r->format != 32) return std::nullopt;
  auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
  // The length is in bytes, so 12 bytes make 3 values.
  int n = xcb_get_property_value_length(r.get()) / 4;
  return std::vector<std::uint32_t>(data, data + n);
}

std::optional<std::string> text_property(const Connection& c, xcb_window_t w, xcb_atom_t name, xcb_atom_t type) {
  auto r = get_property(c, w, name, type, 1 << 16);
  if (!r || r->format != 8) return std::nullopt;
  auto* data = static_cast<const char*>(xcb_get_property_value(r.get()));
  return std::string(data, static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
}

std::expected<std::vector<Monitor>, XFailure> monitors(const Connection& c) {
  xcb_connection_t* x = c.get();
  Reply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(x, xcb_randr_query_version(x, 1, 5), nullptr));
  std::vector<Monitor> out;
  if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5)) {
    // A lost connection also leaves no version reply, and must not pass for an old server.
    if (c.broken()) return std::unexpected(x_error(nullptr, "listing the monitors"));
    const xcb_screen_t* s = c.screen();
    out.push_back(Monitor{c.root(), true, 0, 0, s->width_in_pixels, s->height_in_pixels, {}});
    return out;
  }
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_randr_get_monitors_reply_t> r(
      xcb_randr_get_monitors_reply(x, xcb_randr_get_monitors(x, c.root(), 1), &err));
  // Takes ownership of the error, freeing it on every return.
  Reply<xcb_generic_error_t> error(err);
  if (!r) return std::unexpected(x_error(error.get(), "listing the monitors"));
  for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
    const auto* m = it.data;
    Monitor mon{m->name, m->primary != 0, m->x, m->y, m->width, m->height, {}};
    // The outputs lie inside the reply, directly after the monitor's fixed fields.
    auto* outputs = xcb_randr_monitor_info_outputs(m);
    mon.outputs.assign(outputs, outputs + xcb_randr_monitor_info_outputs_length(m));
    out.push_back(std::move(mon));
  }
  return out;
}

}  // namespace pelko::capture::x11
