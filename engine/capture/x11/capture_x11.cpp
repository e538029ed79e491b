// X11 capture backend: one private xcb connection per capture thread; MIT-SHM grabs of
// the root's monitor rectangle or of a window's Composite pixmap; DAMAGE tells when the
// picture changed. The cursor is never drawn into the picture.
#include "engine/capture/capture_api.h"
#include "engine/capture/x11/x11.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pelko::capture {

namespace {

using x11::Reply;

// Captures one monitor or one window from an X server and hands each grab to a sink as a BGRA
// frame. The calls build on each other in the order connect, find_item, capture_supported,
// create_capture, start, run, stop, through shared state such as conn_, item_, rect_ and damage_.
// In run, X events update that state and mark the throttle dirty; once a frame is due and the
// drawable is ready, the server writes the pixels into shared memory, which the sink reads in
// place. The server resources belong to the one connection, so release() gives them back before it
// drops conn_.
CaptureError set_up_failed(XFailure f) { return capture_error(CaptureError::Kind::SetUpFailed, std::move(f)); }

// Takes errno as a value, so a caller can save it before a cleanup call overwrites it, as
// allocate() does around shmctl.
XFailure system_failure(int err, const char* call) {
  return XFailure{.kind = XFailure::Kind::System, .code = err, .subject = call};
}

// Costs a round trip, since it waits until the server has handled the request. It needs a cookie
// from a _checked request; the errors of other requests arrive in the event queue instead.
std::optional<XFailure> checked(xcb_connection_t* c, xcb_void_cookie_t cookie, const char* what) {
  if (Reply<xcb_generic_error_t> e{xcb_request_check(c, cookie)}) return x11::x_error(e.get(), what);
  return std::nullopt;
}

// A shared-memory segment the server writes grabbed pixels into.
class ShmBuffer {
 public:
  ~ShmBuffer() { release(); }

  // Replaces any segment already held. After a failure the buffer is empty with size 0, so a later
  // ensure_buffer() tries again rather than trusting a stale size.
  std::optional<XFailure> allocate(xcb_connection_t* c, std::size_t size) {
    release();
    c_ = c;
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return system_failure(errno, "shmget");
    void* addr = shmat(id, nullptr, 0);
    // shmat signals failure with -1 cast to a pointer, not with null. The segment exists by now,
    // so it has to be removed here or it would outlive the process.
    if (addr == reinterpret_cast<void*>(-1)) {
      int err = errno;
      shmctl(id, IPC_RMID, nullptr);
      return system_failure(err, "shmat");
    }
    seg_ = xcb_generate_id(c);
    // The wait for the answer matters for the order too: the server has attached, or refused,
    // before the segment is marked for removal below.
    auto error = checked(c, xcb_shm_attach_checked(c, seg_, static_cast<std::uint32_t>(id), 0), "MIT-SHM attach");
    // Marked for removal at once: it goes away with the last detach, even after a crash.
    shmctl(id, IPC_RMID, nullptr);
    addr_ = static_cast<std::uint8_t*>(addr);
    size_ = size;
    if (error) {
      // The server refused this id, so it is cleared first: release() then unmaps our side without
      // sending a detach for a segment the server does not know.
      seg_ = 0;
      release();
      return error;
    }
    return std::nullopt;
  }

  // Can run any number of times, as the cleared fields turn a second call into a no-op. The
  // connection is borrowed, so this must run before its owner closes it.
  void release() {
    if (seg_ && c_) xcb_shm_detach(c_, seg_);
    if (addr_) shmdt(addr_);
    seg_ = 0;
    addr_ = nullptr;
    size_ = 0;
  }

  xcb_shm_seg_t segment() const { return seg_; }
  // The pointer holds until the next allocate() or release(), and the next grab overwrites the
  // bytes behind it.
  const std::uint8_t* data() const { return addr_; }
  std::size_t size() const { return size_; }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
  std::uint8_t* addr_ = nullptr;
  std::size_t size_ = 0;
};

// In root coordinates for a monitor. For a window x and y stay 0, because the grab reads the
// window's own pixmap.
struct Rect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// Edges that only touch do not count: a monitor 0 to 1920 wide and damage starting at x = 1920
// fail the test 1920 < 1920. The sums are made in int, so the 16-bit fields of the X rectangle
// cannot wrap.
bool intersects(const Rect& a, const xcb_rectangle_t& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// An object serves one capture: active_ and closed_ are never cleared once set. No member is
// locked, so stop() must not overlap run().
class X11Backend final : public CaptureBackend {
 public:
  ~X11Backend() override { release(); }

  std::expected<void, CaptureError> connect() override {
    auto c = x11::Connection::open();
    if (!c) return std::unexpected(capture_error(CaptureError::Kind::NoServer, std::move(c.error())));
    conn_.emplace(std::move(*c));
    xcb_connection_t* x = conn_->get();
    Reply<xcb_shm_query_version_reply_t> shm(xcb_shm_query_version_reply(x, xcb_shm_query_version(x), nullptr));
    // These queries also tell the server which version this client speaks, and the server goes by
    // that for the connection. They therefore precede the other requests of the same extensions.
    Reply<xcb_damage_query_version_reply_t> damage(
        xcb_damage_query_version_reply(x, xcb_damage_query_version(x, 1, 1), nullptr));
    Reply<xcb_composite_query_version_reply_t> composite(
        xcb_composite_query_version_reply(x, xcb_composite_query_version(x, 0, 4), nullptr));
    // 1.5 is the RandR version that brought in monitor objects, which monitor_rect() looks up.
    Reply<xcb_randr_query_version_reply_t> randr(
        xcb_randr_query_version_reply(x, xcb_randr_query_version(x, 1, 5), nullptr));
    // Naming a window's pixmap came with Composite 0.2. So 0.4 passes by its minor number, 1.0 by
    // its major number, and 0.1 fails.
    has_composite_ = composite && (composite->major_version > 0 || composite->minor_version >= 2);
    has_randr_ = randr != nullptr;
    // The server assigns each extension's event numbers at run time, so handle_event() adds
    // offsets to this base. A base left at 0 means no such events; real extension events start at
    // 64.
    if (const auto* d = xcb_get_extension_data(x, &xcb_damage_id); d && d->present) damage_event_ = d->first_event;
    if (const auto* r = xcb_get_extension_data(x, &xcb_randr_id); r && r->present) randr_event_ = r->first_event;
    // Without shared memory and change reports there is no capture worth the name.
    if (!shm || !damage) {
      auto e = capture_error(CaptureError::Kind::LacksExtensions);
      e.missing = MissingExtensions{.shm = !shm, .damage = !damage};
      return std::unexpected(e);
    }
    return {};
  }

  bool find_item(const CaptureItem& item) override {
    item_ = item;
    xcb_connection_t* x = conn_->get();
    if (item.kind == ItemKind::Window) {
      // Checked before the cast, which would drop the high bits: 0x100000005 would otherwise turn
      // into window 5.
      if (item.handle == 0 || item.handle > 0xFFFFFFFFu) return false;
      window_ = static_cast<xcb_window_t>(item.handle);
      Reply<xcb_get_window_attributes_reply_t> a(
          xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, window_), nullptr));
      // A missing reply means there is no such window. An input-only window exists but has no
      // pixels to grab.
      return a && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
    }
    // A monitor's handle is the atom of its RandR name, so it is found by name in the current list
    // and not by position.
    monitor_ = static_cast<xcb_atom_t>(item.handle);
    return monitor_rect().has_value();
  }

  // Frames go out as Bgra8 without any conversion, so the server's own pixel layout has to match:
  // least significant byte first and 32 bits per pixel.
  bool capture_supported() override {
    const xcb_setup_t* setup = xcb_get_setup(conn_->get());
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
    std::uint8_t depth = conn_->screen()->root_depth;
    if (item_.kind == ItemKind::Window) {
      if (!has_composite_) return false;
      auto* x = conn_->get();
      // A window's depth can differ from the root's, for example a 32-bit window with alpha on a
      // 24-bit screen.
      Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(x, xcb_get_geometry(x, window_), nullptr));
      if (!g) return false;
      depth = g->depth;
    }
    if (depth != 24 && depth != 32) return false;
    // Depth and storage size are separate facts: a server may pack depth 24 into 3 bytes, which
    // would break the stride of width * 4 used in grab_and_deliver().
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
      if (it.data->depth == depth) return it.data->bits_per_pixel == 32;
    return false;
  }

  // Sets up the change reports before reading the picture's size, and the buffer last, since its
  // size comes from rect_. After a failure halfway, release() takes back what was made.
  std::expected<void, CaptureError> create_capture(const CaptureSettings& settings) override {
    interval_ = settings.minimum_update_interval ? interval_to_100ns(*settings.minimum_update_interval) : 0;
    xcb_connection_t* x = conn_->get();
    damage_ = xcb_generate_id(x);
    if (item_.kind == ItemKind::Window) {
      // Brings the map, unmap, resize and destroy events that handle_event() acts on. Selected
      // before the geometry is read, so a resize in between still shows up as an event.
      std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      xcb_change_window_attributes(x, window_, XCB_CW_EVENT_MASK, &mask);
      // Redirection gives the window an off-screen pixmap of its own, so parts under other windows
      // have pixels to read. In automatic mode the server still paints the window to the screen.
      if (auto e = checked(x, xcb_composite_redirect_window_checked(x, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC),
                           "redirecting the window"))
        return std::unexpected(set_up_failed(std::move(*e)));
      redirected_ = true;
      // This level reports once when the damage goes from empty to non-empty, then stays silent
      // until it is subtracted. That is enough here, since any change to the window calls for a
      // new frame.
      if (auto e = checked(x, xcb_damage_create_checked(x, damage_, window_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY),
                           "watching the window for changes"))
        return std::unexpected(set_up_failed(std::move(*e)));
      Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(x, xcb_get_geometry(x, window_), nullptr));
      Reply<xcb_get_window_attributes_reply_t> a(
          xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, window_), nullptr));
      if (!g || !a) return std::unexpected(set_up_failed(x11::x_error(nullptr, "reading the window")));
      rect_ = Rect{0, 0, g->width, g->height};
      viewable_ = a->map_state == XCB_MAP_STATE_VIEWABLE;
      if (viewable_) name_pixmap();
      // The new pixmap starts as a copy of the screen, with whatever covered the window
      // in the covered parts, which the server exposes: the first frame of a covered
      // window waits for its client's repaint.
      awaiting_repaint_ = viewable_ && covered(x, conn_->root(), window_);
      creation_report_pending_ = true;
    } else {
      auto rect = monitor_rect();
      if (!rect) return std::unexpected(set_up_failed(x11::x_error(nullptr, "reading the monitor")));
      rect_ = *rect;
      // The root covers all monitors, so the report must carry an area: handle_event() compares it
      // with rect_ and ignores changes on other monitors.
      if (auto e =
              checked(x, xcb_damage_create_checked(x, damage_, conn_->root(), XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX),
                      "watching the screen for changes"))
        return std::unexpected(set_up_failed(std::move(*e)));
      if (has_randr_) {
        xcb_randr_select_input(x, conn_->root(),
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
      }
      // A change of the root's size arrives this way even when RandR events are not to be had.
      std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      xcb_change_window_attributes(x, conn_->root(), XCB_CW_EVENT_MASK, &mask);
    }
    // Allocating now makes a shared-memory failure a set-up error with its reason; later, during
    // run(), the same failure can only close the item.
    if (auto e = ensure_buffer()) return std::unexpected(set_up_failed(std::move(*e)));
    return {};
  }

  std::expected<void, CaptureError> start() override {
    if (active_) return std::unexpected(capture_error(CaptureError::Kind::AlreadyStarted));
    // Some set-up requests were sent without waiting for an answer and may still sit in xcb's
    // output buffer.
    xcb_flush(conn_->get());
    repaint_deadline_ = clock::monotonic_now_100ns() + kFirstRepaintWait;
    active_ = true;
    return {};
  }

  // Each round drains events, reports a closed item, grabs if a frame is due, then sleeps until an
  // event, the quit signal or the next deadline. A closed item does not end the loop; the quit
  // signal does, or a timeout once the sink has halted.
  void run(CaptureSink& sink, QuitSignal& quit) override {
    xcb_connection_t* x = conn_->get();
    UpdateThrottle throttle(interval_);
    bool closed_reported = false;
    while (true) {
      // Emptying the queue before the grab lets a burst of changes cost one frame. xcb allocates
      // each event with malloc and leaves freeing it to the caller.
      while (xcb_generic_event_t* ev = xcb_poll_for_event(x)) {
        handle_event(ev, throttle);
        std::free(ev);
      }
      // A server that went away takes the item with it.
      if (conn_->broken()) closed_ = true;
      if (closed_ && !closed_reported) {
        closed_reported = true;
        sink.item_closed();
      }
      std::int64_t now = clock::monotonic_now_100ns();
      // A client that does not repaint soon still gets its first frame, as it is.
      if (awaiting_repaint_ && now >= repaint_deadline_) awaiting_repaint_ = false;
      if (!closed_ && !sink.halted() && throttle.due(now) && ready()) {
        grab_and_deliver(sink, now);
        throttle.delivered(now);
      }
      // A reply wait reads whatever events came with it into xcb's queue, where poll()
      // on the socket cannot see them; handle those before sleeping.
      if (xcb_generic_event_t* ev = xcb_poll_for_queued_event(x)) {
        handle_event(ev, throttle);
        std::free(ev);
        continue;
      }
      // -1 lets poll() sleep until a descriptor wakes it, which is right when no frame is pending.
      int timeout = -1;
      if (!closed_ && ready()) {
        // Converts 100 ns units to milliseconds, rounding up: 15,000 units are 1.5 ms and give 2.
        // Rounding down would wake the loop before the frame is due and make it spin through the
        // remainder.
        if (auto wait = throttle.wait(clock::monotonic_now_100ns()))
          timeout = static_cast<int>((*wait + 9'999) / 10'000);
      } else if (awaiting_repaint_) {
        timeout = static_cast<int>(
            (std::max<std::int64_t>(repaint_deadline_ - clock::monotonic_now_100ns(), 0) + 9'999) / 10'000);
      }
      // Read once, so the shortened timeout and the return after poll() rest on the same answer.
      const bool halted = sink.halted();
      // A halted capture whose quit message never came still ends in a moment.
      if (halted) timeout = timeout < 0 ? 200 : std::min(timeout, 200);
      // The damage subtraction has no reply to force it out. Left in the buffer while the loop
      // sleeps, it would keep the server from reporting the next change.
      xcb_flush(x);
      // On a broken connection only the quit signal is left to wait for.
      pollfd fds[2] = {{quit.fd(), POLLIN, 0}, {xcb_get_file_descriptor(x), POLLIN, 0}};
      int n = poll(fds, conn_->broken() ? 1 : 2, timeout);
      // A signal cut the wait short; the next round works out a fresh timeout from the clock.
      if (n < 0 && errno == EINTR) continue;
      if (fds[0].revents & POLLIN) return;
      if (n == 0 && halted) return;
    }
  }

  std::expected<void, std::string> stop() override {
    release();
    return {};
  }

 private:
  // A window also needs a named pixmap, since pixmap_ is 0 after name_pixmap() fails. The screen
  // can be read at any time.
  bool ready() const { return item_.kind == ItemKind::Monitor || (viewable_ && pixmap_ != 0 && !awaiting_repaint_); }

  // Whether a mapped window above `window`'s top-level ancestor overlaps it.
  static bool covered(xcb_connection_t* x, xcb_window_t root, xcb_window_t window) {
    // Window managers often put a client inside a frame window. Stacking is decided among the
    // root's children, so the climb stops at the ancestor directly below the root.
    xcb_window_t top = window;
    while (true) {
      Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(x, xcb_query_tree(x, top), nullptr));
      // Any failed lookup here or below answers "not covered", so the first frame goes out without
      // the repaint wait.
      if (!t) return false;
      if (t->parent == root || t->parent == XCB_NONE) break;
      top = t->parent;
    }
    Reply<xcb_get_geometry_reply_t> own(xcb_get_geometry_reply(x, xcb_get_geometry(x, top), nullptr));
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x, xcb_query_tree(x, root), nullptr));
    if (!own || !tree) return false;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    const Rect mine{own->x, own->y, own->width, own->height};
    bool above = false;  // children come bottom to top
    for (int i = 0; i < count; ++i) {
      if (children[i] == top) {
        above = true;
        continue;
      }
      if (!above) continue;
      Reply<xcb_get_window_attributes_reply_t> a(
          xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, children[i]), nullptr));
      if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
      Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(x, xcb_get_geometry(x, children[i]), nullptr));
      if (g && intersects(mine, xcb_rectangle_t{g->x, g->y, g->width, g->height})) return true;
    }
    return false;
  }

  // Asks the server anew on each call. An empty result stands for a vanished monitor as well as a
  // failed query, and monitor_changed() closes the item on either.
  std::optional<Rect> monitor_rect() const {
    auto list = x11::monitors(*conn_);
    if (!list) return std::nullopt;
    for (const auto& m : *list)
      if (m.name == monitor_) return Rect{m.x, m.y, m.width, m.height};
    return std::nullopt;
  }

  void name_pixmap() {
    xcb_connection_t* x = conn_->get();
    // A name keeps its pixmap alive on the server, so the old one is freed before a new id is
    // taken. If naming fails, ready() holds frames back until a later map or resize names one
    // again.
    if (pixmap_) xcb_free_pixmap(x, pixmap_);
    pixmap_ = xcb_generate_id(x);
    if (checked(x, xcb_composite_name_window_pixmap_checked(x, window_, pixmap_), "naming the window pixmap"))
      pixmap_ = 0;
  }

  std::optional<XFailure> ensure_buffer() {
    // Four bytes per pixel: 1920 by 1080 needs 8,294,400 bytes. A zero side counts as 1, so the
    // segment is never empty.
    std::size_t need = static_cast<std::size_t>(std::max(rect_.width, 1)) * std::max(rect_.height, 1) * 4;
    // Only the byte count matters. A change from 800x600 to 600x800 keeps the segment, because the
    // stride is taken from rect_ at each grab.
    if (shm_.size() == need) return std::nullopt;
    return shm_.allocate(conn_->get(), need);
  }

  void handle_event(xcb_generic_event_t* ev, UpdateThrottle& throttle) {
    // The top bit only marks events sent by another client. Errors of unchecked requests arrive
    // here as type 0 and fall through to the default case.
    std::uint8_t type = ev->response_type & 0x7F;
    if (damage_event_ && type == damage_event_ + XCB_DAMAGE_NOTIFY) {
      auto* d = reinterpret_cast<xcb_damage_notify_event_t*>(ev);
      if (d->damage != damage_) return;
      // Repair at once so that the next change reports again with its own area.
      xcb_damage_subtract(conn_->get(), damage_, XCB_NONE, XCB_NONE);
      // The server reports a new damage object's whole window once; a repaint is what follows.
      if (creation_report_pending_)
        creation_report_pending_ = false;
      else
        awaiting_repaint_ = false;
      if (item_.kind == ItemKind::Window || intersects(rect_, d->area)) throttle.mark_dirty();
      return;
    }
    if (randr_event_ &&
        (type == randr_event_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randr_event_ + XCB_RANDR_NOTIFY)) {
      monitor_changed(throttle);
      return;
    }
    switch (type) {
      case XCB_DESTROY_NOTIFY:
        // For a monitor capture window_ is 0, and the extra test keeps such a capture from
        // matching any window event.
        if (reinterpret_cast<xcb_destroy_notify_event_t*>(ev)->window == window_ && window_) closed_ = true;
        break;
      case XCB_UNMAP_NOTIFY:
        // Hiding the window pauses the capture through ready(); mapping it again resumes with a
        // freshly named pixmap.
        if (reinterpret_cast<xcb_unmap_notify_event_t*>(ev)->window == window_ && window_) viewable_ = false;
        break;
      case XCB_MAP_NOTIFY:
        if (reinterpret_cast<xcb_map_notify_event_t*>(ev)->window == window_ && window_) {
          viewable_ = true;
          name_pixmap();
          throttle.mark_dirty();
        }
        break;
      case XCB_CONFIGURE_NOTIFY: {
        auto* c = reinterpret_cast<xcb_configure_notify_event_t*>(ev);
        if (item_.kind == ItemKind::Monitor && c->window == conn_->root()) {
          monitor_changed(throttle);
        } else if (window_ && c->window == window_ && (c->width != rect_.width || c->height != rect_.height)) {
          rect_.width = c->width;
          rect_.height = c->height;
          // A resized window gets a new pixmap; the old name holds the old contents.
          if (viewable_) name_pixmap();
          // Without a buffer of the new size there is nothing to grab into, so the loop reports
          // the item as closed.
          if (ensure_buffer()) closed_ = true;
          throttle.mark_dirty();
        }
        break;
      }
      default: break;
    }
  }

  // The events say only that something in the layout changed. An unchanged rectangle is ignored,
  // while a monitor that merely moved counts, since it is cut out of the root at new coordinates.
  void monitor_changed(UpdateThrottle& throttle) {
    if (item_.kind != ItemKind::Monitor) return;
    auto rect = monitor_rect();
    if (!rect) {
      closed_ = true;
      return;
    }
    if (*rect == rect_) return;
    rect_ = *rect;
    if (ensure_buffer()) closed_ = true;
    throttle.mark_dirty();
  }

  // `time`: when the grab was asked for; the throttle spaces these by the interval.
  void grab_and_deliver(CaptureSink& sink, std::int64_t time) {
    xcb_connection_t* x = conn_->get();
    xcb_drawable_t drawable = item_.kind == ItemKind::Window ? pixmap_ : conn_->root();
    // Changes made while the grab runs report again afterwards.
    xcb_damage_subtract(x, damage_, XCB_NONE, XCB_NONE);
    // Waiting for the reply is what makes the buffer readable: the server answers after it has
    // written the pixels.
    Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
        x,
        xcb_shm_get_image(x, drawable, static_cast<std::int16_t>(rect_.x), static_cast<std::int16_t>(rect_.y),
                          static_cast<std::uint16_t>(rect_.width), static_cast<std::uint16_t>(rect_.height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, shm_.segment(), 0),
        nullptr));
    // A picture that cannot be read now (window going away, mid-resize) is skipped.
    if (!r) return;
    // The frame borrows the shared memory, which the next grab overwrites, so the sink has to
    // finish with the pixels or copy them before deliver() returns.
    engine::Frame frame;
    frame.data = shm_.data();
    frame.width = rect_.width;
    frame.height = rect_.height;
    frame.stride = rect_.width * 4;
    frame.system_relative_time = time;
    frame.format = engine::ColorFormat::Bgra8;
    sink.deliver(frame);
  }

  // Runs from stop() and again from the destructor; the second call finds conn_ empty and returns.
  void release() {
    if (!conn_) return;
    xcb_connection_t* x = conn_->get();
    if (!conn_->broken()) {
      if (damage_) xcb_damage_destroy(x, damage_);
      if (pixmap_) xcb_free_pixmap(x, pixmap_);
      if (redirected_) xcb_composite_unredirect_window(x, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    }
    damage_ = 0;
    pixmap_ = 0;
    redirected_ = false;
    // Must precede conn_.reset(), because the buffer sends its detach over this connection.
    shm_.release();
    xcb_flush(x);
    conn_.reset();
  }

  std::optional<x11::Connection> conn_;
  CaptureItem item_;
  bool has_composite_ = false;
  bool has_randr_ = false;
  std::uint8_t damage_event_ = 0;
  std::uint8_t randr_event_ = 0;
  xcb_window_t window_ = 0;
  xcb_atom_t monitor_ = 0;
  Rect rect_;
  xcb_damage_damage_t damage_ = 0;
  xcb_pixmap_t pixmap_ = 0;
  bool redirected_ = false;
  bool viewable_ = true;
  // A window's first frame waits for its client's repaint after the redirect, this long at most.
  static constexpr std::int64_t kFirstRepaintWait = 5'000'000;  // 0.5 s
  bool awaiting_repaint_ = false;
  bool creation_report_pending_ = false;
  std::int64_t repaint_deadline_ = 0;
  bool closed_ = false;
  bool active_ = false;
  // In 100 ns units; 0 when the settings give no minimum interval.
  std::int64_t interval_ = 0;
  ShmBuffer shm_;
};

}  // namespace

std::unique_ptr<CaptureBackend> make_x11_backend() { return std::make_unique<X11Backend>(); }

}  // namespace pelko::capture
