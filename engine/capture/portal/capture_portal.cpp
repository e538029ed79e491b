// Screen-cast portal capture: the portal's ScreenCast conversation on a private session
// bus connection (CreateSession, SelectSources, Start, OpenPipeWireRemote), then the
// PipeWire stream of the chosen output or window, consumed on the capture thread.
//
// All of it runs on the capture thread: the bus connection's signals are dispatched in a
// main context of the thread's own, the PipeWire stream on a pw_loop polled beside the
// quit signal. Without PW_STREAM_FLAG_RT_PROCESS the stream's process callback runs in
// that loop too, so frames reach the sink on the capture thread as on X11.
//
// Buffers come in shared memory or as DMA-BUF. Only linear DMA-BUF pixels can be read with
// the CPU, so the format offered for DMA-BUF carries the linear modifier (and "invalid",
// the implicit one a producer without modifiers uses); PipeWire does not map DMA-BUF, so
// those buffers are mapped here and read between DMA_BUF_IOCTL_SYNC start and end.
#include "engine/capture/portal/portal.h"

#include "base/log.h"
#include "base/unique_fd.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <linux/dma-buf.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace pelko::capture::portal {

namespace {

constexpr const char* kPortalBus = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
// In request() this limit applies twice, first to the method call and then to the Response signal,
// so CreateSession or SelectSources can block the capture thread for up to about 10 s before it
// fails.
constexpr int kCallMs = 5000;        // a portal method call, and its answer
constexpr int kChooserMs = 120'000;  // Start may wait for a person in the desktop's dialog
constexpr int kNegotiateMs = 5000;   // PipeWire connection and format
// Bit values: capture_supported() tests them against the portal's AvailableSourceTypes mask, and
// select_sources_args() sends exactly one of them as "types".
constexpr std::uint32_t kSourceMonitor = 1, kSourceWindow = 2;
constexpr std::uint32_t kCursorHidden = 1;
constexpr std::uint32_t kPersistUntilRevoked = 2;
constexpr std::uint64_t kModifierLinear = 0;                          // DRM_FORMAT_MOD_LINEAR
constexpr std::uint64_t kModifierInvalid = 0x00ff'ffff'ffff'ffffULL;  // DRM_FORMAT_MOD_INVALID
constexpr int kErrorCancelled = 1223;                                 // the codes a failure text carries
constexpr int kErrorTimeout = 1460;

// The text is logged first because the next statement moves it away. set_up_failed() depends on
// the same order.
CaptureError no_server(std::string what) {
  log::warn(log::kTarget, "capture: {}", what);
  return capture_error(CaptureError::Kind::NoServer, desktop_failure(std::move(what)));
}
CaptureError set_up_failed(std::string what, int code = 0) {
  log::warn(log::kTarget, "capture: {}", what);
  return capture_error(CaptureError::Kind::SetUpFailed, desktop_failure(std::move(what), code));
}

// Takes ownership of the error: the message is copied before the error is freed, so the caller
// must not touch it afterwards. A null error gives "unknown error".
std::string take_message(GError* e) {
  std::string text = e ? e->message : "unknown error";
  if (e) g_error_free(e);
  return text;
}

// Releases one full reference, so a Variant may only wrap a value the caller owns, such as one
// read with "@" or returned by g_variant_get_child_value. Strings read with "&s" point into such a
// value and die with it.
struct Unref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, Unref>;

// The bus connection of one capture, and the main context its signals arrive in.
class PortalBus {
 public:
  // Must run on the thread that called open(), because the context is popped from that thread's
  // stack of default contexts. It also cleans up after an open() that failed halfway: whatever was
  // not created is still null and is skipped.
  ~PortalBus() {
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(conn_, id);
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    if (context_) {
      // Work still queued by the closed connection is run off here while the context exists and is
      // still this thread's default.
      while (g_main_context_iteration(context_, FALSE)) {}
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    }
  }

  // On failure the members stay as far as they got and the destructor releases them. The
  // connection is private rather than the shared one from g_bus_get, so closing it later disturbs
  // no other user of the session bus.
  std::expected<void, std::string> open() {
    // GDBus delivers a signal to the context that was the thread's default when the subscription
    // was made. The push therefore has to come before any subscription, or the signals would land
    // in a context that nobody here iterates.
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return std::unexpected("cannot find the session bus: " + take_message(error));
    conn_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!conn_) return std::unexpected("cannot connect to the session bus: " + take_message(error));
    // Losing the bus must end at most the capture, not the whole process.
    g_dbus_connection_set_exit_on_close(conn_, FALSE);
    // The portal builds request paths from the caller's unique name without its leading colon and
    // with dots turned into underscores: ":1.42" becomes "1_42".
    std::string sender = g_dbus_connection_get_unique_name(conn_) + 1;
    std::replace(sender.begin(), sender.end(), '.', '_');
    sender_ = sender;
    return {};
  }

  GDBusConnection* get() const { return conn_; }
  GMainContext* context() const { return context_; }

  // Tokens are unique within this connection. For a first capture the session gets pelko1, and the
  // CreateSession, SelectSources and Start requests get pelko2, pelko3 and pelko4.
  std::string next_token() { return "pelko" + std::to_string(++tokens_); }

  // The ScreenCast interface's properties, or why it cannot be asked.
  std::expected<Variant, std::string> properties() {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, kPortalBus, kPortalPath, "org.freedesktop.DBus.Properties",
                                              "GetAll", g_variant_new("(s)", kScreenCast), G_VARIANT_TYPE("(a{sv})"),
                                              G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &error);
    if (!r) return std::unexpected(take_message(error));
    // The child holds its own reference, so the enclosing reply can be released right after it.
    Variant all(g_variant_get_child_value(r, 0));
    g_variant_unref(r);
    // An empty dictionary counts as a missing interface, so callers can tell a desktop without
    // screen casts from one that offers no source types.
    if (g_variant_n_children(all.get()) == 0) return std::unexpected(std::string("it has no ScreenCast interface"));
    return all;
  }

  struct Answer {
    // Starts as a refusal, so only a Response that really carried 0 can pass as success.
    std::uint32_t code = 2;
    Variant results;
  };

  // Calls a ScreenCast method that answers through a Request object and waits for the
  // answer. `options` gets the handle token added.
  std::expected<Answer, CaptureError> request(const char* method, GVariant* (*make)(GVariantBuilder*, void*),
                                              void* data, int limit_ms) {
    std::string token = next_token();
    // The object path is predicted from the sender and the token, for example
    // /org/freedesktop/portal/desktop/request/1_42/pelko2. Knowing it beforehand is what allows
    // subscribing before the call is made.
    std::string path = std::string(kPortalPath) + "/request/" + sender_ + "/" + token;
    struct Waiting {
      bool arrived = false;
      bool timed_out = false;
      Answer answer;
    } waiting;
    // Subscribed before the method is called, since the portal may answer before the call returns
    // and that signal would otherwise be lost. The callback writes into `waiting` on this stack
    // frame, so every way out of the function unsubscribes first.
    guint sub = g_dbus_connection_signal_subscribe(
        conn_, kPortalBus, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer p) {
          auto* w = static_cast<Waiting*>(p);
          GVariant* results = nullptr;
          g_variant_get(params, "(u@a{sv})", &w->answer.code, &results);
          w->answer.results.reset(results);
          w->arrived = true;
        },
        &waiting, nullptr);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    GError* error = nullptr;
    // `make` adds the method's own options and ends the builder by packing it into the argument
    // tuple, so `options` cannot be used again afterwards.
    GVariant* r = g_dbus_connection_call_sync(conn_, kPortalBus, kPortalPath, kScreenCast, method, make(&options, data),
                                              G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &error);
    if (!r) {
      g_dbus_connection_signal_unsubscribe(conn_, sub);
      return std::unexpected(
          set_up_failed(fmt::format("the screen-cast portal failed {}: {}", method, take_message(error))));
    }
    g_variant_unref(r);
    // The loop below blocks inside the context, so the limit has to be a source of that same
    // context: it both wakes the iteration and sets the flag that ends the loop.
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit_ms));
    g_source_set_callback(
        timer,
        [](gpointer p) {
          static_cast<Waiting*>(p)->timed_out = true;
          return G_SOURCE_REMOVE;
        },
        &waiting, nullptr);
    g_source_attach(timer, context_);
    while (!waiting.arrived && !waiting.timed_out) g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_dbus_connection_signal_unsubscribe(conn_, sub);
    if (!waiting.arrived) {
      // Tells the portal to drop the request, so that a dialog nobody waits for any more does not
      // stay open. No reply is awaited, because the failure is already decided.
      g_dbus_connection_call(conn_, kPortalBus, path.c_str(), "org.freedesktop.portal.Request", "Close", nullptr,
                             nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr, nullptr);
      return std::unexpected(set_up_failed(
          fmt::format("the screen-cast portal did not answer {} within {} s", method, limit_ms / 1000), kErrorTimeout));
    }
    // Code 1 means the person dismissed the dialog and gets an error code of its own; any other
    // nonzero code is reported as a refusal by the portal.
    if (waiting.answer.code == 1)
      return std::unexpected(set_up_failed("the screen-cast request was cancelled", kErrorCancelled));
    if (waiting.answer.code != 0)
      return std::unexpected(set_up_failed(fmt::format("the screen-cast portal refused {}", method)));
    return std::move(waiting.answer);
  }

  // Calls `on_closed` when the desktop closes the session.
  void watch_session(const std::string& session, std::atomic<bool>* closed) {
    // Both subscriptions only raise the flag. Nothing is torn down inside a callback; run() reads
    // the flag after each dispatch and tells the sink from there.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        conn_, kPortalBus, "org.freedesktop.portal.Session", "Closed", session.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer p) {
          static_cast<std::atomic<bool>*>(p)->store(true);
        },
        closed, nullptr));
    // The portal itself going away ends its sessions too.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        conn_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kPortalBus,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer p) {
          const gchar *name, *old_owner, *new_owner;
          g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
          // An empty new owner means that the portal's bus name now belongs to nobody. A direct
          // handover to another owner leaves the flag alone.
          if (!*new_owner) static_cast<std::atomic<bool>*>(p)->store(true);
        },
        closed, nullptr));
  }

  // Runs whatever is ready and returns without blocking, which lets run() call it on every turn of
  // its loop.
  void dispatch() {
    while (g_main_context_iteration(context_, FALSE)) {}
  }

 private:
  GMainContext* context_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::string sender_;
  unsigned tokens_ = 0;
  std::vector<guint> subscriptions_;
};

void init_pipewire() {
  // pw_init is for the whole process, while captures may start on several threads at once;
  // call_once makes late comers wait until the first call has finished.
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

bool is_rgb_order(spa_video_format f) { return f == SPA_VIDEO_FORMAT_RGBx || f == SPA_VIDEO_FORMAT_RGBA; }

const char* format_name(spa_video_format f) {
  switch (f) {
    case SPA_VIDEO_FORMAT_BGRx: return "BGRx";
    case SPA_VIDEO_FORMAT_BGRA: return "BGRA";
    case SPA_VIDEO_FORMAT_RGBx: return "RGBx";
    case SPA_VIDEO_FORMAT_RGBA: return "RGBA";
    default: return "another format";
  }
}

// The calls build on each other: connect() reads the portal's abilities, find_item() fixes the
// target, create_capture() opens the session and then the stream, start() waits until it streams,
// and run() delivers until it is told to quit. PipeWire's callbacks and run() share the plain
// members without a lock, because the callbacks run only while this same thread iterates the loop.
class PortalBackend final : public CaptureBackend {
 public:
  ~PortalBackend() override { teardown(); }

  std::expected<void, CaptureError> connect() override {
    if (auto opened = bus_.open(); !opened) return std::unexpected(no_server(opened.error()));
    auto props = bus_.properties();
    if (!props) return std::unexpected(no_server("the desktop offers no screen-cast portal: " + props.error()));
    // A property the portal lacks leaves its member at 0: no source types, no cursor modes, or a
    // version too old for restore tokens.
    g_variant_lookup(props->get(), "AvailableSourceTypes", "u", &source_types_);
    g_variant_lookup(props->get(), "AvailableCursorModes", "u", &cursor_modes_);
    g_variant_lookup(props->get(), "version", "u", &version_);
    return {};
  }

  bool find_item(const CaptureItem& item) override {
    item_ = item;
    // A window is not looked up, only a zero handle is rejected. The handle never reaches the
    // portal; it goes into target_id_, the key under which the restore token is kept.
    if (item.kind == ItemKind::Window) {
      target_id_ = fmt::format("window:{}", static_cast<std::int64_t>(item.handle));
      return item.handle != 0;
    }
    auto list = outputs();
    if (!list) return false;
    for (std::size_t i = 0; i < list->size(); ++i) {
      if ((*list)[i].global != item.handle) continue;
      // Numbered from 1 in the order of the list: the second output is "display:2". The output
      // itself is kept for the default size offered in open_stream().
      target_id_ = fmt::format("display:{}", i + 1);
      output_ = (*list)[i];
      return true;
    }
    return false;
  }

  bool capture_supported() override {
    return (source_types_ & (item_.kind == ItemKind::Window ? kSourceWindow : kSourceMonitor)) != 0;
  }

  std::expected<void, CaptureError> create_capture(const CaptureSettings& settings) override {
    // Without a configured minimum the interval is 0.
    interval_ = settings.minimum_update_interval ? interval_to_100ns(*settings.minimum_update_interval) : 0;
    if (auto s = open_session(); !s) return s;
    return open_stream();
  }

  std::expected<void, CaptureError> start() override {
    if (started_) return std::unexpected(capture_error(CaptureError::Kind::AlreadyStarted));
    // A start is reported only once PipeWire streams in an agreed format: never a
    // capture that would record nothing.
    pw_loop_enter(loop_);
    // Converts milliseconds to the clock's 100 ns units: 5000 ms are 50'000'000.
    const std::int64_t until = clock::monotonic_now_100ns() + std::int64_t{kNegotiateMs} * 10'000;
    // The agreed format and the streaming state come through separate callbacks, so both are
    // awaited. Each pass blocks for at most 50 ms, so the deadline is overrun by little. A frame
    // that already arrives here stays in pending_ for run().
    while (!stream_error_ && !(format_ready_ && streaming_) && clock::monotonic_now_100ns() < until)
      pw_loop_iterate(loop_, 50);
    pw_loop_leave(loop_);
    if (stream_error_) return std::unexpected(set_up_failed("the PipeWire stream failed: " + *stream_error_));
    if (!format_ready_)
      return std::unexpected(set_up_failed("no video format was agreed with PipeWire", kErrorTimeout));
    if (!streaming_) return std::unexpected(set_up_failed("the PipeWire stream did not start", kErrorTimeout));
    started_ = true;
    log::info(log::kTarget, "capture: {} through the screen-cast portal, {}x{} {}", target_id_, width_, height_,
              format_name(format_));
    return {};
  }

  void run(CaptureSink& sink, QuitSignal& quit) override {
    UpdateThrottle throttle(interval_);
    bool closed_reported = false;
    std::optional<std::int64_t> halted_at;
    pw_loop_enter(loop_);
    while (true) {
      bus_.dispatch();
      if ((session_closed_ || stream_gone_) && !closed_reported) {
        // Reported once, though both flags stay set. The loop goes on afterwards, because it ends
        // by the quit signal or by the sink being halted, not by the closing itself.
        closed_reported = true;
        log::info(log::kTarget, "capture: the desktop ended the screen cast of {}", target_id_);
        sink.item_closed();
      }
      std::int64_t now = clock::monotonic_now_100ns();
      // A halted sink gets no more frames. The loop then lingers for 2'000'000 units of 100 ns,
      // which is 0.2 s, to let the quit signal arrive, and leaves by itself if it does not.
      if (sink.halted()) {
        if (!halted_at)
          halted_at = now;
        else if (now - *halted_at > 2'000'000)
          break;  // no quit came after the halt
      } else if (pending_ && throttle.due(now)) {
        deliver(sink);
        throttle.delivered(now);
      }
      int timeout = 100;  // the bus's signals are looked at this often
      // A frame held back by the throttle has to shorten the sleep, or it could go out up to 100
      // ms late. The wait is rounded up to whole milliseconds, so 166'667 units become 17 ms;
      // rounding down would wake the loop before the frame is due.
      if (pending_ && !sink.halted())
        if (auto wait = throttle.wait(clock::monotonic_now_100ns()))
          timeout = std::min(timeout, static_cast<int>((*wait + 9'999) / 10'000));
      pollfd fds[2] = {{pw_loop_get_fd(loop_), POLLIN, 0}, {quit.fd(), POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      // Quit is looked at before PipeWire, so a steady flow of frames cannot delay the stop. A
      // frame still pending is then not delivered; teardown() gives its buffer back.
      if (n > 0 && (fds[1].revents & POLLIN)) break;
      if (n > 0 && (fds[0].revents & POLLIN)) {
        pw_loop_iterate(loop_, 0);
        if (pending_) throttle.mark_dirty();
      }
    }
    pw_loop_leave(loop_);
  }

  std::expected<void, std::string> stop() override {
    // Frames PipeWire brought that a newer one replaced before the minimum interval let
    // it through are the difference.
    log::info(log::kTarget, "capture: {} of {} PipeWire frames of {} delivered", buffers_delivered_, buffers_seen_,
              target_id_);
    teardown();
    return {};
  }

 private:
  static GVariant* create_session_args(GVariantBuilder* options, void* data) {
    g_variant_builder_add(options, "{sv}", "session_handle_token",
                          g_variant_new_string(static_cast<const std::string*>(data)->c_str()));
    return g_variant_new("(a{sv})", options);
  }
  // Neither the output nor the window is named to the portal, only the kind of source. Which one
  // is cast is settled by the desktop's dialog or by a restore token from an earlier choice.
  static GVariant* select_sources_args(GVariantBuilder* options, void* data) {
    auto* self = static_cast<PortalBackend*>(data);
    g_variant_builder_add(options, "{sv}", "types",
                          g_variant_new_uint32(self->item_.kind == ItemKind::Window ? kSourceWindow : kSourceMonitor));
    g_variant_builder_add(options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    // Sent only when the portal lists the mode, since asking for an unlisted one can make it
    // refuse the request. Otherwise the portal's default applies.
    if (self->cursor_modes_ & kCursorHidden)
      g_variant_builder_add(options, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorHidden));
    // persist_mode and restore_token exist from version 4 of the interface on, so older portals
    // are not sent them.
    if (self->version_ >= 4) {
      g_variant_builder_add(options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
      if (self->restore_token_)
        g_variant_builder_add(options, "{sv}", "restore_token", g_variant_new_string(self->restore_token_->c_str()));
    }
    return g_variant_new("(oa{sv})", self->session_.c_str(), options);
  }
  static GVariant* start_args(GVariantBuilder* options, void* data) {
    return g_variant_new("(osa{sv})", static_cast<PortalBackend*>(data)->session_.c_str(), "", options);
  }

  std::expected<void, CaptureError> open_session() {
    std::string session_token = bus_.next_token();
    auto created = bus_.request("CreateSession", create_session_args, &session_token, kCallMs);
    if (!created) return std::unexpected(std::move(created.error()));
    const gchar* handle = nullptr;
    // "&s" borrows the string from the results, hence the copy into session_ just below. Once
    // session_ is set, teardown() closes the session, also when a later step of this function
    // fails.
    if (!created->results || !g_variant_lookup(created->results.get(), "session_handle", "&s", &handle))
      return std::unexpected(set_up_failed("the screen-cast portal gave no session"));
    session_ = handle;
    bus_.watch_session(session_, &session_closed_);

    RestoreTokens tokens(RestoreTokens::default_path());
    // Read before SelectSources, because select_sources_args() takes the token from the member.
    restore_token_ = tokens.get(target_id_);
    auto selected = bus_.request("SelectSources", select_sources_args, this, kCallMs);
    if (!selected) return std::unexpected(std::move(selected.error()));
    auto started = bus_.request("Start", start_args, this, kChooserMs);
    if (!started) return std::unexpected(std::move(started.error()));
    GVariant* results = started->results.get();
    Variant streams(results ? g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})")) : nullptr);
    if (!streams || g_variant_n_children(streams.get()) == 0)
      return std::unexpected(set_up_failed("the screen-cast portal chose nothing to cast"));
    GVariant* props = nullptr;
    // Only the first stream is used, which fits "multiple" being false in the request. node_ is
    // the PipeWire node that open_stream() connects to.
    g_variant_get_child(streams.get(), 0, "(u@a{sv})", &node_, &props);
    Variant props_owner(props);
    gint32 w = 0, h = 0;
    if (g_variant_lookup(props, "size", "(ii)", &w, &h))
      log::info(log::kTarget, "capture: the portal casts node {} of {}x{} for {}", node_, w, h, target_id_);
    const gchar* token = nullptr;
    // Stored under the same target id, so the next capture of this target can present it and may
    // skip the dialog. An answer without a token leaves the stored one as it is.
    if (g_variant_lookup(results, "restore_token", "&s", &token) && *token) tokens.put(target_id_, token);

    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
        bus_.get(), kPortalBus, kPortalPath, kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", session_.c_str(), &none), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallMs,
        nullptr, &fds, nullptr, &error);
    if (!r)
      return std::unexpected(
          set_up_failed("the screen-cast portal gave no PipeWire connection: " + take_message(error)));
    // The reply carries an index into the list of descriptors that came with the message, not a
    // descriptor.
    gint32 index = 0;
    g_variant_get(r, "(h)", &index);
    g_variant_unref(r);
    // g_unix_fd_list_get returns a duplicate, which remote_fd_ then owns, so the list can be
    // released while the descriptor stays open.
    remote_fd_.reset(fds ? g_unix_fd_list_get(fds, index, &error) : -1);
    if (fds) g_object_unref(fds);
    if (!remote_fd_) return std::unexpected(set_up_failed("the screen-cast portal gave no PipeWire connection"));
    return {};
  }

  std::expected<void, CaptureError> open_stream() {
    init_pipewire();
    loop_ = pw_loop_new(nullptr);
    if (!loop_) return std::unexpected(set_up_failed("cannot make a PipeWire loop"));
    context_ = pw_context_new(loop_, nullptr, 0);
    if (!context_) return std::unexpected(set_up_failed("cannot make a PipeWire context"));
    // PipeWire takes over the descriptor, even when connecting fails. It is released from
    // remote_fd_ so that it is not closed twice.
    core_ = pw_context_connect_fd(context_, remote_fd_.release(), nullptr, 0);
    if (!core_)
      return std::unexpected(set_up_failed(std::string("cannot connect to PipeWire: ") + std::strerror(errno)));
    static const pw_core_events core_events = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.error = [](void* data, uint32_t id, int, int res, const char* message) {
        auto* self = static_cast<PortalBackend*>(data);
        // Only errors of the core itself count, and the first one is kept, since later ones are
        // often just its consequences.
        if (id == PW_ID_CORE && !self->stream_error_)
          self->stream_error_ = fmt::format("{} ({})", message ? message : "error", spa_strerror(res));
      };
      return e;
    }();
    pw_core_add_listener(core_, &core_listener_, &core_events, this);
    stream_ = pw_stream_new(core_, "Pelko Clips capture",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream_)
      return std::unexpected(set_up_failed(std::string("cannot make a PipeWire stream: ") + std::strerror(errno)));
    // One table serves all instances and has to outlive the listener, hence static. The instance
    // comes back through the data pointer given to pw_stream_add_listener.
    static const pw_stream_events stream_events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
        static_cast<PortalBackend*>(data)->on_state(state, error);
      };
      e.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
        static_cast<PortalBackend*>(data)->on_param(id, param);
      };
      e.add_buffer = [](void* data, pw_buffer* b) { static_cast<PortalBackend*>(data)->on_add_buffer(b); };
      e.remove_buffer = [](void* data, pw_buffer* b) { static_cast<PortalBackend*>(data)->on_remove_buffer(b); };
      e.process = [](void* data) { static_cast<PortalBackend*>(data)->on_process(); };
      return e;
    }();
    pw_stream_add_listener(stream_, &stream_listener_, &stream_events, this);

    std::uint8_t buffer[2048];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    // Only a preferred size within the range below; the producer decides the real one. At least 1
    // by 1 keeps the default from falling under the range's minimum.
    spa_rectangle size_default = SPA_RECTANGLE(static_cast<uint32_t>(std::max(output_.width, 1)),
                                               static_cast<uint32_t>(std::max(output_.height, 1)));
    spa_rectangle size_min = SPA_RECTANGLE(1, 1), size_max = SPA_RECTANGLE(16384, 16384);
    // The minimum of 0/1 admits producers with a variable rate, which send a frame only when
    // something changed.
    spa_fraction rate_default = SPA_FRACTION(60, 1), rate_min = SPA_FRACTION(0, 1), rate_max = SPA_FRACTION(1000, 1);
    // First the DMA-BUF form (linear), then shared memory.
    auto format = [&](bool dmabuf) {
      spa_pod_frame f;
      spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
      // In an enum choice the first value is the default and the alternatives follow, so BGRx
      // stands there twice and the count is 5 for four formats. The BGR orders come first because
      // deliver() can pass them on without a copy.
      spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                          SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                          SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                                 SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
                          SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
                          SPA_FORMAT_VIDEO_framerate,
                          SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max), 0);
      if (dmabuf) {
        // Mandatory means that a producer which knows no modifiers cannot match this form and
        // falls back to the second one.
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY);
        spa_pod_frame choice;
        spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
        // Linear appears twice for the same reason as BGRx above: once as the default and once as
        // an alternative.
        for (std::uint64_t m : {kModifierLinear, kModifierLinear, kModifierInvalid})
          spa_pod_builder_long(&b, static_cast<std::int64_t>(m));
        spa_pod_builder_pop(&b, &choice);
      }
      return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f));
    };
    // Both pods lie in `buffer`, which must stay alive until pw_stream_connect has returned. Their
    // order is the order of preference.
    const spa_pod* params[2] = {format(true), format(false)};
    int rc = pw_stream_connect(stream_, PW_DIRECTION_INPUT, node_,
                               static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                               params, 2);
    if (rc < 0)
      return std::unexpected(set_up_failed(std::string("cannot connect the PipeWire stream: ") + spa_strerror(rc)));
    return {};
  }

  // The same error means two things: before start() has succeeded it becomes the reason the start
  // fails, afterwards it counts as the end of the item. Unconnected is ignored before the start,
  // because a new stream begins in that state.
  void on_state(pw_stream_state state, const char* error) {
    if (state == PW_STREAM_STATE_ERROR) {
      if (started_)
        stream_gone_ = true;
      else if (!stream_error_)
        stream_error_ = error ? error : "error";
    } else if (state == PW_STREAM_STATE_STREAMING) {
      streaming_ = true;
    } else if (state == PW_STREAM_STATE_UNCONNECTED && started_) {
      stream_gone_ = true;
    }
  }

  void on_param(uint32_t id, const spa_pod* param) {
    // A null param only withdraws the format. The last known one is kept until the next arrives.
    if (id != SPA_PARAM_Format || !param) return;
    std::uint32_t media_type = 0, media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
        media_subtype != SPA_MEDIA_SUBTYPE_raw)
      return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    // Can change in the middle of a capture, for instance when the window is resized. Frames
    // already held keep the values copied into the pending_ members.
    format_ = info.format;
    width_ = static_cast<int>(info.size.width);
    height_ = static_cast<int>(info.size.height);
    const bool modifier = (info.flags & SPA_VIDEO_FLAG_MODIFIER) != 0;
    log::info(log::kTarget, "capture: {}x{} frames of {}, {}", width_, height_, target_id_,
              modifier ? fmt::format("DMA-BUF with modifier {:#x}", info.modifier)
                       : "shared memory (or DMA-BUF without a modifier)");
    // A format with a modifier is for DMA-BUF alone; without one, any buffer the pixels
    // can be read from.
    const int types =
        modifier ? 1 << SPA_DATA_DmaBuf : (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_DmaBuf);
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[2];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers,
                                                                       SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
                                                                       SPA_POD_CHOICE_FLAGS_Int(types)));
    // Asks for the header metadata, from which on_process() reads the presentation time and the
    // corrupted flag.
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    // Answering with the buffer requirements lets the negotiation go on; the buffers are allocated
    // after this.
    pw_stream_update_params(stream_, params, 2);
    format_ready_ = true;
  }

  // A DMA-BUF mapped for reading; `sync` when the fd is a real dma-buf (a memfd typed as
  // one takes no sync ioctl and needs none).
  struct Mapping {
    void* base = MAP_FAILED;
    std::size_t length = 0;
    std::size_t skip = 0;  // from the page-aligned start to the data
    int fd = -1;
    bool sync = false;
  };

  static bool dmabuf_sync(int fd, std::uint64_t flags) {
    // The read flag is added here, so callers pass only start or end. The ioctl may be
    // interrupted, in which case it has to be repeated.
    dma_buf_sync sync{flags | DMA_BUF_SYNC_READ};
    int rc;
    do rc = ::ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync);
    while (rc != 0 && (errno == EINTR || errno == EAGAIN));
    return rc == 0;
  }

  void on_add_buffer(pw_buffer* b) {
    const spa_data& d = b->buffer->datas[0];
    // Buffers PipeWire has already mapped need nothing here; bytes_of() then uses their data
    // pointer.
    if (d.type != SPA_DATA_DmaBuf || d.data || d.fd < 0) return;
    auto* m = new Mapping;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // mmap accepts only page-aligned offsets. With 4096-byte pages and a mapoffset of 5000 the
    // mapping starts at 4096, skip is 904, and the length grows by 904 to still reach the end of
    // the data.
    m->skip = d.mapoffset % page;
    m->length = m->skip + d.maxsize;
    m->fd = static_cast<int>(d.fd);
    m->base = ::mmap(nullptr, m->length, PROT_READ, MAP_SHARED, m->fd, static_cast<off_t>(d.mapoffset - m->skip));
    // The buffer stays in use without a mapping: bytes_of() gives null for it, and on_process()
    // hands it straight back.
    if (m->base == MAP_FAILED) {
      log::warn(log::kTarget, "capture: cannot map a DMA-BUF of {}: {}", target_id_, std::strerror(errno));
      delete m;
      return;
    }
    // Tried once as a probe. If the descriptor refuses the ioctl, deliver() leaves the sync out
    // for this buffer.
    m->sync = dmabuf_sync(m->fd, DMA_BUF_SYNC_START) && dmabuf_sync(m->fd, DMA_BUF_SYNC_END);
    b->user_data = m;
  }
  void on_remove_buffer(pw_buffer* b) {
    // A renegotiation takes back every buffer, the one held for the next delivery too: it
    // is neither read nor queued again (its slot may hold no buffer now, or another one).
    if (b == pending_) pending_ = nullptr;
    // Cleared before the unmapping, so the buffer never points to a mapping that is gone.
    auto* m = static_cast<Mapping*>(std::exchange(b->user_data, nullptr));
    if (!m) return;
    ::munmap(m->base, m->length);
    delete m;
  }
  // Where the buffer's bytes are: PipeWire's mapping, or ours of a DMA-BUF.
  static const std::uint8_t* bytes_of(const pw_buffer* b) {
    if (const auto* m = static_cast<const Mapping*>(b->user_data))
      return static_cast<const std::uint8_t*>(m->base) + m->skip;
    return static_cast<const std::uint8_t*>(b->buffer->datas[0].data);
  }

  // Keeps the newest buffer for the next delivery and gives the others back at once.
  void on_process() {
    pw_buffer* newest = nullptr;
    // Older buffers are returned at once, because the producer has only a limited pool and stalls
    // when too many are held here.
    while (pw_buffer* b = pw_stream_dequeue_buffer(stream_)) {
      if (newest) pw_stream_queue_buffer(stream_, newest);
      newest = b;
    }
    if (!newest) return;
    // Counts one per call, before the test for corruption, so an unusable buffer is seen but never
    // delivered. Older buffers drained above are not counted.
    ++buffers_seen_;
    spa_data& d = newest->buffer->datas[0];
    auto* header = static_cast<spa_meta_header*>(
        spa_buffer_find_meta_data(newest->buffer, SPA_META_Header, sizeof(spa_meta_header)));
    // A chunk of size 0 carries no picture. In all these cases an earlier good frame in pending_
    // stays and can still be delivered.
    bool corrupted = (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) || !bytes_of(newest) || !d.chunk ||
                     d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
    if (corrupted) {
      pw_stream_queue_buffer(stream_, newest);
      return;
    }
    // At most one buffer is held between calls; the one that was never delivered goes back to the
    // producer here.
    if (pending_) pw_stream_queue_buffer(stream_, pending_);
    pending_ = newest;
    pending_width_ = width_;
    pending_height_ = height_;
    pending_format_ = format_;
    // The compositor's presentation time (CLOCK_MONOTONIC, ns) when it gives one that
    // is plausibly ours; else the moment it reached us.
    std::int64_t now = clock::monotonic_now_100ns();
    std::int64_t pts = header && header->pts > 0 ? header->pts / 100 : 0;
    // A time is accepted if it is not in the future and less than 1 s old. With now at 50'400'000,
    // a pts of 5'000'000'000 ns becomes 50'000'000, which is 40 ms old and is kept; at 40'000'000
    // it would be too old and now is used.
    pending_time_ = pts > 0 && pts <= now && now - pts < 10'000'000 ? pts : now;
  }

  void deliver(CaptureSink& sink) {
    // Taken out of pending_ first, so this function alone owns the buffer and has to queue it back
    // on every path, also when the frame is dropped.
    pw_buffer* b = std::exchange(pending_, nullptr);
    const spa_data& d = b->buffer->datas[0];
    // A producer that gives no stride is taken to pack its rows: 1920 pixels make 7680 bytes.
    int stride = d.chunk->stride > 0 ? d.chunk->stride : pending_width_ * 4;
    const auto* pixels = bytes_of(b) + d.chunk->offset;
    const auto* mapping = static_cast<const Mapping*>(b->user_data);
    if (mapping && mapping->sync) dmabuf_sync(mapping->fd, DMA_BUF_SYNC_START);
    std::size_t need = static_cast<std::size_t>(stride) * static_cast<std::size_t>(pending_height_);
    // The size comes from the negotiation and the stride from the producer, so they are checked
    // against the buffer before any pixel is read. For 1920x1080 at 7680 bytes a row, offset plus
    // 8'294'400 must fit into maxsize; otherwise the frame is skipped.
    if (pending_width_ > 0 && pending_height_ > 0 && stride >= pending_width_ * 4 &&
        d.chunk->offset + need <= d.maxsize) {
      engine::Frame frame;
      frame.width = pending_width_;
      frame.height = pending_height_;
      frame.system_relative_time = pending_time_;
      frame.format = engine::ColorFormat::Bgra8;
      if (is_rgb_order(pending_format_)) {
        // Kept between frames, so memory is allocated only when the picture grows. The copy is
        // packed: its stride is the width times 4, whatever the source has.
        swapped_.resize(static_cast<std::size_t>(pending_width_) * 4 * static_cast<std::size_t>(pending_height_));
        for (int y = 0; y < pending_height_; ++y) {
          const std::uint8_t* in = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
          std::uint8_t* out =
              swapped_.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(pending_width_) * 4;
          for (int x = 0; x < pending_width_; ++x, in += 4, out += 4) {
            // Swaps the first and third byte: 10, 20, 30, 255 becomes 30, 20, 10, 255. The fourth
            // byte is taken over unchanged.
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            out[3] = in[3];
          }
        }
        frame.data = swapped_.data();
        frame.stride = pending_width_ * 4;
      } else {
        frame.data = pixels;
        frame.stride = stride;
      }
      // The sink has to be finished with the pixels when this returns, because the sync ends and
      // the producer may overwrite the buffer right after.
      sink.deliver(frame);
      ++buffers_delivered_;
    }
    if (mapping && mapping->sync) dmabuf_sync(mapping->fd, DMA_BUF_SYNC_END);
    pw_stream_queue_buffer(stream_, b);
  }

  // Goes from the dependent object to what it depends on: stream, core, context, loop. Each handle
  // is cleared once released, so the call from the destructor after stop() finds nothing left to
  // do.
  void teardown() {
    if (stream_) {
      if (pending_) pw_stream_queue_buffer(stream_, std::exchange(pending_, nullptr));
      spa_hook_remove(&stream_listener_);
      pw_stream_disconnect(stream_);
      pw_stream_destroy(stream_);
      stream_ = nullptr;
    }
    if (core_) {
      spa_hook_remove(&core_listener_);
      pw_core_disconnect(core_);
      core_ = nullptr;
    }
    if (context_) {
      pw_context_destroy(context_);
      context_ = nullptr;
    }
    if (loop_) {
      pw_loop_destroy(loop_);
      loop_ = nullptr;
    }
    // Closes the descriptor only if open_stream() never handed it to PipeWire; otherwise it is
    // already empty.
    remote_fd_.reset();
    // The session is closed last, after its stream. The desktop may have ended it already, so an
    // error is dropped, and the wait is limited to 1 s to keep the stop short.
    if (!session_.empty() && bus_.get()) {
      GError* error = nullptr;
      GVariant* r =
          g_dbus_connection_call_sync(bus_.get(), kPortalBus, session_.c_str(), "org.freedesktop.portal.Session",
                                      "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
      if (r) g_variant_unref(r);
      if (error) g_error_free(error);
      session_.clear();
    }
  }

  PortalBus bus_;
  std::uint32_t source_types_ = 0, cursor_modes_ = 0, version_ = 0;
  CaptureItem item_;
  std::string target_id_;
  Output output_;
  std::int64_t interval_ = 0;
  std::string session_;
  std::optional<std::string> restore_token_;
  std::uint32_t node_ = PW_ID_ANY;
  UniqueFd remote_fd_;
  std::atomic<bool> session_closed_{false};
  bool stream_gone_ = false;
  bool started_ = false;

  pw_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook core_listener_{};
  spa_hook stream_listener_{};
  // Set only by failures PipeWire reports, and read by start() to end its wait early.
  std::optional<std::string> stream_error_;
  bool format_ready_ = false;
  bool streaming_ = false;
  spa_video_format format_ = SPA_VIDEO_FORMAT_UNKNOWN;
  int width_ = 0, height_ = 0;

  // Belongs to this object from on_process() until deliver(), on_remove_buffer() or teardown()
  // gives it up. Null means that there is nothing to deliver.
  pw_buffer* pending_ = nullptr;
  int pending_width_ = 0, pending_height_ = 0;
  spa_video_format pending_format_ = SPA_VIDEO_FORMAT_UNKNOWN;
  std::int64_t pending_time_ = 0;
  std::vector<std::uint8_t> swapped_;
  std::uint64_t buffers_seen_ = 0, buffers_delivered_ = 0;
};

}  // namespace

std::unique_ptr<CaptureBackend> make_backend() { return std::make_unique<PortalBackend>(); }

// Asks over a short-lived connection that is closed on return, and can block the caller for the
// length of a portal call. No value means that the portal could not be asked; 0 means that it
// answered but named no source types.
std::optional<std::uint32_t> available_source_types() {
  PortalBus bus;
  if (!bus.open()) return std::nullopt;
  auto props = bus.properties();
  if (!props) return std::nullopt;
  std::uint32_t types = 0;
  g_variant_lookup(props->get(), "AvailableSourceTypes", "u", &types);
  return types;
}

}  // namespace pelko::capture::portal

namespace pelko::capture {

std::unique_ptr<CaptureBackend> make_portal_backend() { return portal::make_backend(); }

}  // namespace pelko::capture
