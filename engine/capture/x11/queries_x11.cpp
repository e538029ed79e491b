// Display and window queries over xcb, and the listing's facts gathered from them.
#include "engine/capture/queries.h"
#include "engine/capture/targets.h"
#include "engine/capture/x11/x11.h"
#include "base/text.h"

#include <xcb/res.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace pelko::capture {

namespace {

using x11::Connection;
using x11::Reply;

// Answers questions about monitors and windows, and builds the list of capture targets. The
// queries open connections of their own, so nothing is kept between calls and a handle is looked
// up afresh. For single facts, with_monitor() and with_window() do the opening, the lookup and the
// passing on of errors, then run a small function on the view. capture_targets() instead keeps one
// MonitorView and one WindowView for the whole pass, gathers plain facts and leaves naming and
// choosing to display_targets() and window_targets(). A fact that cannot be read travels as an
// error value beside the others, so it does not end the listing.
MonitorError monitor_x_error(XFailure e) {
  MonitorError m;
  m.kind = MonitorError::Kind::X;
  m.x = std::move(e);
  return m;
}

MonitorError monitor_error(MonitorError::Kind kind) {
  MonitorError m;
  m.kind = kind;
  return m;
}

WindowError window_x_error(XFailure e) {
  WindowError w;
  w.kind = WindowError::Kind::X;
  w.x = std::move(e);
  return w;
}

WindowError not_utf8() {
  WindowError w;
  w.kind = WindowError::Kind::NotUtf8;
  return w;
}

// Latin-1 bytes equal their Unicode code points, so those from 0x80 up become two bytes: 0xE9
// gives 0xC3 0xA9. The loop variable is unsigned because a signed char would go negative there and
// pass the ASCII test.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The name in the reply has no closing zero, hence the explicit length. A failed request gives an
// empty string.
std::string atom_name(const Connection& c, xcb_atom_t atom) {
  Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c.get(), xcb_get_atom_name(c.get(), atom), nullptr));
  if (!r) return {};
  return std::string(xcb_get_atom_name_name(r.get()), static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get())));
}

// The product name from an EDID block (descriptor tag 0xFC), trimmed.
std::optional<std::string> edid_name(const std::uint8_t* edid, std::size_t size) {
  // A base EDID block is 128 bytes; anything shorter cannot hold all the descriptors read below.
  if (size < 128) return std::nullopt;
  // Visits the four 18-byte descriptors at offsets 54, 72, 90 and 108; the last one ends at 126,
  // which the bound just admits.
  for (std::size_t d = 54; d + 18 <= 126; d += 18) {
    const std::uint8_t* p = edid + d;
    // A detailed timing starts with its non-zero pixel clock, so two zero bytes mark a text or
    // other descriptor, whose tag is in byte 3.
    if (p[0] == 0 && p[1] == 0 && p[3] == 0xFC) {
      // The text field is 13 bytes from offset 5, ended by a newline if shorter and padded with
      // spaces.
      std::string name(reinterpret_cast<const char*>(p + 5), 13);
      auto end = name.find('\n');
      if (end != std::string::npos) name.resize(end);
      while (!name.empty() && name.back() == ' ') name.pop_back();
      if (!name.empty() && text::is_valid_utf8(name)) return name;
    }
  }
  return std::nullopt;
}

// One connection's view of the monitors, for the queries that need several facts.
class MonitorView {
 public:
  // Takes the monitor list once, so the lookups in a view work on the same snapshot.
  static std::expected<MonitorView, XFailure> open() {
    auto c = Connection::open();
    if (!c) return std::unexpected(std::move(c.error()));
    auto list = x11::monitors(*c);
    if (!list) return std::unexpected(std::move(list.error()));
    return MonitorView(std::move(*c), std::move(*list));
  }

  const std::vector<x11::Monitor>& list() const { return list_; }

  // The pointer leads into list_, so it must not outlive the view. A handle missing from the
  // snapshot is reported as Gone.
  std::expected<const x11::Monitor*, MonitorError> find(MonitorHandle handle) const {
    for (const auto& m : list_)
      if (m.name == handle) return &m;
    return std::unexpected(monitor_error(MonitorError::Kind::Gone));
  }

  // EDID name, else output name, else the monitor's own name.
  std::string name(const x11::Monitor& m) const {
    xcb_connection_t* x = c_.get();
    // The atom is none when the server does not know the name, and then no output can carry the
    // property.
    xcb_atom_t edid_atom = c_.atom("EDID");
    for (auto output : m.outputs) {
      if (edid_atom == XCB_ATOM_NONE) break;
      Reply<xcb_randr_get_output_property_reply_t> p(xcb_randr_get_output_property_reply(
          x, xcb_randr_get_output_property(x, output, edid_atom, XCB_ATOM_ANY, 0, 256, 0, 0), nullptr));
      // A missing property still gets a reply, with format 0, so the format test also tells
      // whether there is an EDID at all.
      if (p && p->format == 8) {
        auto name = edid_name(xcb_randr_get_output_property_data(p.get()),
                              static_cast<std::size_t>(xcb_randr_get_output_property_data_length(p.get())));
        if (name) return *name;
      }
    }
    // A second pass, so that an EDID name on any output wins over the connector name of an earlier
    // one.
    for (auto output : m.outputs) {
      if (auto info = output_info(output)) {
        std::string name(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                         static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())));
        if (text::is_valid_utf8(name)) return name;
      }
    }
    std::string own = atom_name(c_, m.name);
    return text::is_valid_utf8(own) ? own : std::string();
  }

  // The refresh rate of the first output's CRTC mode, truncated to whole Hz.
  std::optional<std::uint32_t> refresh_hz(const x11::Monitor& m) const {
    xcb_connection_t* x = c_.get();
    for (auto output : m.outputs) {
      auto info = output_info(output);
      // An output without a CRTC, or a CRTC without a mode, shows nothing; the next output of the
      // monitor is tried instead.
      if (!info || info->crtc == XCB_NONE) continue;
      Reply<xcb_randr_get_crtc_info_reply_t> crtc(
          xcb_randr_get_crtc_info_reply(x, xcb_randr_get_crtc_info(x, info->crtc, XCB_CURRENT_TIME), nullptr));
      if (!crtc || crtc->mode == XCB_NONE) continue;
      // The CRTC names its mode only by id. The timings behind the id are in the screen resources.
      Reply<xcb_randr_get_screen_resources_current_reply_t> res(xcb_randr_get_screen_resources_current_reply(
          x, xcb_randr_get_screen_resources_current(x, c_.root()), nullptr));
      if (!res) continue;
      auto* modes = xcb_randr_get_screen_resources_current_modes(res.get());
      int n = xcb_randr_get_screen_resources_current_modes_length(res.get());
      for (int i = 0; i < n; ++i) {
        if (modes[i].id != crtc->mode) continue;
        // The rate is the pixel clock over all pixels of a frame, blanking included: 148,500,000 /
        // (2200 * 1125) = 60. The product is made in 64 bits, and a zero total is caught before
        // the division.
        std::uint64_t total = static_cast<std::uint64_t>(modes[i].htotal) * modes[i].vtotal;
        if (total == 0 || modes[i].dot_clock == 0) return std::nullopt;
        return static_cast<std::uint32_t>(modes[i].dot_clock / total);
      }
    }
    return std::nullopt;
  }

  const Connection& connection() const { return c_; }

 private:
  MonitorView(Connection c, std::vector<x11::Monitor> list) : c_(std::move(c)), list_(std::move(list)) {}

  Reply<xcb_randr_get_output_info_reply_t> output_info(xcb_randr_output_t output) const {
    xcb_connection_t* x = c_.get();
    return Reply<xcb_randr_get_output_info_reply_t>(
        xcb_randr_get_output_info_reply(x, xcb_randr_get_output_info(x, output, XCB_CURRENT_TIME), nullptr));
  }

  Connection c_;
  std::vector<x11::Monitor> list_;
};

struct Geometry {
  std::int32_t x = 0, y = 0;  // root coordinates
  std::int32_t width = 0, height = 0;
};

// What one connection knows about windows.
class WindowView {
 public:
  // These atoms are needed for window after window, so they are looked up once here.
  explicit WindowView(Connection c) : c_(std::move(c)) {
    net_wm_name_ = c_.atom("_NET_WM_NAME");
    utf8_ = c_.atom("UTF8_STRING");
    net_wm_pid_ = c_.atom("_NET_WM_PID");
    client_list_ = c_.atom("_NET_CLIENT_LIST");
  }

  static std::expected<WindowView, WindowError> open() {
    auto c = Connection::open();
    if (!c) return std::unexpected(window_x_error(std::move(c.error())));
    return WindowView(std::move(*c));
  }

  const Connection& connection() const { return c_; }

  std::expected<Geometry, WindowError> geometry(xcb_window_t w) const {
    xcb_connection_t* x = c_.get();
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(x, xcb_get_geometry(x, w), &err));
    // The error block is allocated by xcb and owned by the caller; wrapping it frees it on each
    // path.
    Reply<xcb_generic_error_t> error(err);
    if (!g) return std::unexpected(window_x_error(x11::x_error(error.get(), "reading the window geometry")));
    // The geometry's own position is relative to the parent, often a window manager's frame, so
    // the window's corner is translated to root coordinates. If that fails, the size still holds
    // and the position stays 0, 0.
    Reply<xcb_translate_coordinates_reply_t> t(
        xcb_translate_coordinates_reply(x, xcb_translate_coordinates(x, w, c_.root(), 0, 0), nullptr));
    Geometry out{0, 0, g->width, g->height};
    if (t) {
      out.x = t->dst_x;
      out.y = t->dst_y;
    }
    return out;
  }

  // The modern UTF-8 property comes first, and bad bytes in it are an error. A window with neither
  // property has an empty title, which is not an error.
  std::expected<std::string, WindowError> title(xcb_window_t w) const {
    if (auto name = x11::text_property(c_, w, net_wm_name_, utf8_)) {
      if (!text::is_valid_utf8(*name)) return std::unexpected(not_utf8());
      return *name;
    }
    if (auto name = x11::text_property(c_, w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY)) {
      // The old property is read with any type, so the bytes decide: valid UTF-8 is kept, and the
      // rest is taken as Latin-1, in which every byte has a meaning.
      return text::is_valid_utf8(*name) ? *name : latin1_to_utf8(*name);
    }
    return std::string();
  }

  // The property is the client's own statement and may be absent. The X-Resource extension then
  // asks the server, which knows the process ids of local clients only.
  std::optional<std::uint32_t> pid(xcb_window_t w) const {
    if (auto v = x11::cardinal_property(c_, w, net_wm_pid_, XCB_ATOM_CARDINAL); v && !v->empty()) return (*v)[0];
    xcb_connection_t* x = c_.get();
    xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    Reply<xcb_res_query_client_ids_reply_t> r(
        xcb_res_query_client_ids_reply(x, xcb_res_query_client_ids(x, 1, &spec), nullptr));
    if (!r) return std::nullopt;
    for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem; xcb_res_client_id_value_next(&it)) {
      // The length is in bytes, so 4 is the least that holds one 32-bit process id.
      if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && it.data->length >= 4)
        return *xcb_res_client_id_value_value(it.data);
    }
    return std::nullopt;
  }

  // Takes the file name of the running executable from /proc. The link "/usr/bin/player (deleted)"
  // gives "player".
  std::expected<std::string, WindowError> process_name(xcb_window_t w) const {
    auto p = pid(w);
    if (!p) return std::unexpected(window_x_error(XFailure{.kind = XFailure::Kind::NoProcess}));
    std::string link = fmt::format("/proc/{}/exe", *p);
    char buf[PATH_MAX];
    // readlink writes no closing zero, so the string is built from the returned length.
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    // Happens, for example, when the process has ended or belongs to another user whose link may
    // not be read.
    if (n < 0) {
      return std::unexpected(window_x_error(XFailure{.kind = XFailure::Kind::System, .code = errno, .subject = link}));
    }
    std::string path(buf, static_cast<std::size_t>(n));
    // The kernel adds this to the link once the executable's file is gone, as after an upgrade of
    // a running program.
    static constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!text::is_valid_utf8(name)) return std::unexpected(not_utf8());
    return name;
  }

  // Top-level: a client the window manager lists, or, without one, a child of the root.
  bool top_level(xcb_window_t w) const {
    // When the list exists it decides alone. Under a window manager that wraps clients in frames,
    // a listed client is not a child of the root, so the parent test below would turn it away.
    if (auto clients = x11::cardinal_property(c_, c_.root(), client_list_, XCB_ATOM_WINDOW))
      return std::find(clients->begin(), clients->end(), w) != clients->end();
    xcb_connection_t* x = c_.get();
    Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(x, xcb_query_tree(x, w), nullptr));
    return t && t->parent == c_.root();
  }

  // A window may state several types, and one from the table is enough. A window that states
  // neither type nor state counts as an ordinary one.
  bool tool_like(xcb_window_t w) const {
    static constexpr const char* kToolTypes[] = {
        "_NET_WM_WINDOW_TYPE_UTILITY",       "_NET_WM_WINDOW_TYPE_TOOLBAR",    "_NET_WM_WINDOW_TYPE_MENU",
        "_NET_WM_WINDOW_TYPE_DOCK",          "_NET_WM_WINDOW_TYPE_DESKTOP",    "_NET_WM_WINDOW_TYPE_SPLASH",
        "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_TOOLTIP",
        "_NET_WM_WINDOW_TYPE_NOTIFICATION",  "_NET_WM_WINDOW_TYPE_COMBO",      "_NET_WM_WINDOW_TYPE_DND",
    };
    if (auto types = x11::cardinal_property(c_, w, c_.atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM)) {
      for (const char* t : kToolTypes) {
        xcb_atom_t a = c_.atom(t);
        // An atom the server does not know comes back as none, and no window can be using that
        // type.
        if (a != XCB_ATOM_NONE && std::find(types->begin(), types->end(), a) != types->end()) return true;
      }
    }
    if (auto states = x11::cardinal_property(c_, w, c_.atom("_NET_WM_STATE"), XCB_ATOM_ATOM)) {
      xcb_atom_t skip = c_.atom("_NET_WM_STATE_SKIP_TASKBAR");
      if (skip != XCB_ATOM_NONE && std::find(states->begin(), states->end(), skip) != states->end()) return true;
    }
    return false;
  }

  bool capturable(xcb_window_t w) const {
    xcb_connection_t* x = c_.get();
    Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, w), nullptr));
    // Minimised windows are usually unmapped, so they drop out here, as do windows that vanished
    // since they were listed.
    if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE) return false;
    // Keeps this process's own windows out. A window whose process id cannot be found passes this
    // test.
    if (auto p = pid(w); p && *p == static_cast<std::uint32_t>(getpid())) return false;
    if (!geometry(w)) return false;
    // Override-redirect windows, such as menus and popups, bypass the window manager.
    if (a->override_redirect || !top_level(w)) return false;
    return !tool_like(w);
  }

  // Client windows, topmost first: the window manager's stacking list, else its client
  // list, else the root's children.
  std::vector<xcb_window_t> clients_topmost_first() const {
    std::vector<xcb_window_t> out;
    if (auto s = x11::cardinal_property(c_, c_.root(), c_.atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW)) {
      out.assign(s->begin(), s->end());
    } else if (auto l = x11::cardinal_property(c_, c_.root(), client_list_, XCB_ATOM_WINDOW)) {
      out.assign(l->begin(), l->end());
    } else {
      xcb_connection_t* x = c_.get();
      Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(x, xcb_query_tree(x, c_.root()), nullptr));
      if (t) {
        auto* kids = xcb_query_tree_children(t.get());
        // The children lie inside the reply, so they are copied out before it is freed.
        out.assign(kids, kids + xcb_query_tree_children_length(t.get()));
      }
    }
    // The stacking list and the root's children run from bottom to top, so reversing puts the
    // topmost first. The plain client list is in mapping order instead; reversed, it starts with
    // the newest window.
    std::reverse(out.begin(), out.end());
    return out;
  }

  std::optional<WindowHandle> active() const {
    auto a = x11::cardinal_property(c_, c_.root(), c_.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    // Window managers write 0 here when no window has the focus.
    if (!a || a->empty() || (*a)[0] == XCB_NONE) return std::nullopt;
    return static_cast<WindowHandle>((*a)[0]);
  }

 private:
  Connection c_;
  xcb_atom_t net_wm_name_, utf8_, net_wm_pid_, client_list_;
};

// Works on a geometry already read. With height_of() it lets one request serve both sizes, and a
// failed request marks both with the same error.
std::expected<std::int32_t, WindowError> width_of(const std::expected<Geometry, WindowError>& g) {
  if (!g) return std::unexpected(g.error());
  return g->width;
}

std::expected<std::int32_t, WindowError> height_of(const std::expected<Geometry, WindowError>& g) {
  if (!g) return std::unexpected(g.error());
  return g->height;
}

// XIDs are 29-bit; anything else cannot name a window.
std::optional<xcb_window_t> xid(WindowHandle w) {
  // Accepts 1 to 0xFFFFFFFF. A larger value would lose its high bits in the cast and could name
  // some other window.
  if (w <= 0 || w > 0xFFFFFFFF) return std::nullopt;
  return static_cast<xcb_window_t>(w);
}

WindowError no_such_window() { return window_x_error(XFailure{.kind = XFailure::Kind::NoSuchWindow}); }

// The handle is checked before a connection is opened. T is named by the caller, because it
// appears only in the return type and cannot be deduced. The view ends with the call, so f must
// return values and not references into it.
template <class T, class F>
std::expected<T, WindowError> with_window(WindowHandle w, F&& f) {
  auto id = xid(w);
  if (!id) return std::unexpected(no_such_window());
  auto view = WindowView::open();
  if (!view) return std::unexpected(std::move(view.error()));
  return f(*view, *id);
}

// The monitor passed to f lives inside the view, so it too is good only during the call. A failed
// connection and a monitor that is gone stay apart in the error's kind.
template <class T, class F>
std::expected<T, MonitorError> with_monitor(MonitorHandle handle, F&& f) {
  auto view = MonitorView::open();
  if (!view) return std::unexpected(monitor_x_error(std::move(view.error())));
  auto m = view->find(handle);
  if (!m) return std::unexpected(std::move(m.error()));
  return f(*view, **m);
}

// The shared area in pixels. For a window at x = 1800, 400 wide and 600 high, a monitor from 0 to
// 1920 gets 120 * 600 = 72,000 and its right neighbour 280 * 600 = 168,000.
std::int64_t overlap(const Geometry& g, const x11::Monitor& m) {
  std::int64_t left = std::max<std::int64_t>(g.x, m.x), top = std::max<std::int64_t>(g.y, m.y);
  std::int64_t right = std::min<std::int64_t>(static_cast<std::int64_t>(g.x) + g.width, m.x + m.width);
  std::int64_t bottom = std::min<std::int64_t>(static_cast<std::int64_t>(g.y) + g.height, m.y + m.height);
  // Both sides are tested before multiplying, since two negative differences would give a positive
  // area.
  return right > left && bottom > top ? (right - left) * (bottom - top) : 0;
}

}  // namespace

namespace x11 {

// Keeps the order of the server's list, and monitor_from_display_number() passes positions in that
// order on to display_number().
std::expected<std::vector<MonitorHandle>, MonitorError> enumerate_monitors() {
  auto view = MonitorView::open();
  if (!view) return std::unexpected(monitor_x_error(std::move(view.error())));
  std::vector<MonitorHandle> out;
  for (const auto& m : view->list()) out.push_back(m.name);
  return out;
}

std::expected<MonitorHandle, MonitorError> monitor_from_display_number(std::uint64_t n) {
  auto handles = enumerate_monitors();
  if (!handles) return std::unexpected(std::move(handles.error()));
  // Positions count from 1. The first monitor whose number fits is taken.
  for (std::size_t i = 0; i < handles->size(); ++i)
    if (display_number((*handles)[i], i + 1) == n) return (*handles)[i];
  return std::unexpected(monitor_error(MonitorError::Kind::NoSuchNumber));
}

std::expected<std::string, MonitorError> monitor_name(MonitorHandle monitor) {
  return with_monitor<std::string>(monitor, [](const MonitorView& v, const x11::Monitor& m) { return v.name(m); });
}

std::expected<std::uint32_t, MonitorError> monitor_width(MonitorHandle monitor) {
  return with_monitor<std::uint32_t>(monitor, [](const MonitorView&, const x11::Monitor& m) { return m.width; });
}

std::expected<std::uint32_t, MonitorError> monitor_height(MonitorHandle monitor) {
  return with_monitor<std::uint32_t>(monitor, [](const MonitorView&, const x11::Monitor& m) { return m.height; });
}

std::expected<std::uint32_t, MonitorError> monitor_refresh_rate(MonitorHandle monitor) {
  return with_monitor<std::uint32_t>(
      monitor, [](const MonitorView& v, const x11::Monitor& m) -> std::expected<std::uint32_t, MonitorError> {
        // A monitor that exists but has no usable timing gets its own error kind, apart from one
        // that is gone.
        if (auto hz = v.refresh_hz(m)) return *hz;
        return std::unexpected(monitor_error(MonitorError::Kind::NoRefreshRate));
      });
}

// Picks the monitor that shares the largest area with the window. A bad handle, a failed
// connection and an unreadable window all give an empty result.
std::optional<MonitorHandle> monitor_from_window(WindowHandle window) {
  auto id = xid(window);
  auto view = MonitorView::open();
  auto windows = WindowView::open();
  if (!id || !view || !windows) return std::nullopt;
  auto g = windows->geometry(*id);
  if (!g) return std::nullopt;
  std::optional<MonitorHandle> best;
  std::int64_t best_area = 0;
  for (const auto& m : view->list()) {
    // Starting from 0 with a strict comparison leaves the result empty for a window wholly off
    // screen, and gives a tie to the earlier monitor.
    if (auto a = overlap(*g, m); a > best_area) {
      best_area = a;
      best = m.name;
    }
  }
  return best;
}

bool is_capturable_window(WindowHandle window) {
  auto r = with_window<bool>(window, [](const WindowView& v, xcb_window_t w) { return v.capturable(w); });
  // An error, such as a server that cannot be reached, counts as not capturable.
  return r && *r;
}

std::expected<std::string, WindowError> window_title(WindowHandle window) {
  return with_window<std::string>(window, [](const WindowView& v, xcb_window_t w) { return v.title(w); });
}

std::expected<std::string, WindowError> window_process_name(WindowHandle window) {
  return with_window<std::string>(window, [](const WindowView& v, xcb_window_t w) { return v.process_name(w); });
}

std::expected<std::int32_t, WindowError> window_width(WindowHandle window) {
  return with_window<std::int32_t>(window, [](const WindowView& v, xcb_window_t w) { return width_of(v.geometry(w)); });
}

std::expected<std::int32_t, WindowError> window_height(WindowHandle window) {
  return with_window<std::int32_t>(window,
                                   [](const WindowView& v, xcb_window_t w) { return height_of(v.geometry(w)); });
}

// Fails as a whole only when a connection cannot be opened or the monitor list cannot be read.
std::expected<std::vector<CaptureTarget>, XFailure> capture_targets() {
  auto view = MonitorView::open();
  if (!view) return std::unexpected(std::move(view.error()));
  std::vector<MonitorFacts> monitors;
  std::optional<MonitorHandle> primary;
  for (const auto& m : view->list()) {
    MonitorFacts f;
    f.handle = m.name;
    f.name = view->name(m);
    f.width = m.width;
    f.height = m.height;
    if (auto hz = view->refresh_hz(m))
      f.refresh_hz = *hz;
    else
      f.refresh_hz = std::unexpected(monitor_error(MonitorError::Kind::NoRefreshRate));
    if (m.primary) primary = m.name;
    monitors.push_back(std::move(f));
  }
  // Without a RandR primary, the monitor holding (0, 0) stands as the primary one.
  if (!primary) {
    // The right and bottom edges are exclusive: a monitor at x = -1920 and 1920 wide ends at 0 and
    // does not hold the origin, while its neighbour starting at 0 does.
    for (const auto& m : view->list())
      if (m.x <= 0 && m.y <= 0 && m.x + m.width > 0 && m.y + m.height > 0) {
        primary = m.name;
        break;
      }
  }

  auto conn = Connection::open();
  if (!conn) return std::unexpected(std::move(conn.error()));
  WindowView windows(std::move(*conn));
  std::vector<WindowFacts> facts;
  for (xcb_window_t w : windows.clients_topmost_first()) {
    // Tested first, which saves the title and process requests for windows that would be left out
    // anyway.
    if (!windows.capturable(w)) continue;
    WindowFacts f;
    f.handle = w;
    f.capturable = true;
    f.title = windows.title(w);
    f.process = windows.process_name(w);
    // Read once so that width and height belong to the same moment. The window may have closed
    // since the capturable() test, in which case both facts carry the error.
    auto g = windows.geometry(w);
    f.width = width_of(g);
    f.height = height_of(g);
    facts.push_back(std::move(f));
  }
  auto targets = display_targets(monitors, primary);
  // The facts go in topmost first, the order in which WindowFacts are expected.
  auto window_list = window_targets(facts, windows.active());
  targets.insert(targets.end(), window_list.begin(), window_list.end());
  return targets;
}

}  // namespace x11

}  // namespace pelko::capture
