/*
 * Casting starts with the PipeWire source, because the portal's Start answer must carry the id of
 * a node that already exists; the D-Bus thread comes up after it. A client goes through
 * CreateSession, SelectSources, Start and OpenPipeWireRemote, and the first three are answered
 * twice: a request path as the method's reply, then a Response signal on that path. Session and
 * token maps belong to the D-Bus thread, stream state is changed with the PipeWire loop locked,
 * and atomics carry the counters and flags that tests read or set. Check ok() before using
 * anything else.
 */
#pragma once
// A fake screen-cast portal for tests: owns org.freedesktop.portal.Desktop on a private
// bus (a WaylandDesktop started with Portal::None) and answers the ScreenCast calls the
// way xdg-desktop-portal does, casting a PipeWire node of its own: a moving test pattern
// in RGBx (a channel order the program must swap). It can offer windows, cancel the
// chooser, count how often the chooser would have been shown, change the cast's size
// (renegotiating its buffers), and close its sessions as a desktop's "stop sharing"
// does. Its buffers are shared memory, or DMA-BUF-typed buffers (backed by memfd: there
// is no GPU here) with or without a linear modifier, as a GPU compositor's are.
//
// Its D-Bus side runs on a thread of its own with its own main context; the pattern on a
// PipeWire thread loop. The destructor stops both.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <time.h>

namespace pelko::fakes {

class FakeScreenCastPortal {
 public:
  // The choice shows up in three places: make_stream() adds ALLOC_BUFFERS for both DMA-BUF kinds,
  // on_param() asks for the matching data type, and format_param() adds a modifier for
  // LinearDmaBuf alone.
  enum class Memory { Shared, DmaBuf, LinearDmaBuf };
  static constexpr std::uint64_t kModifierLinear = 0;  // DRM_FORMAT_MOD_LINEAR
  struct Options {
    std::uint32_t source_types = 3;  // monitors and windows
    int width = 640;
    int height = 360;
    // Used both for the offered frame rate and for the timer that make_stream() arms.
    int fps = 30;
  };

  FakeScreenCastPortal(std::string bus_address, std::string pipewire_remote, Options options)
      : bus_address_(std::move(bus_address)), remote_(std::move(pipewire_remote)), options_(options) {
    // An early return leaves ready_ false, so ok() reports the failure, and the D-Bus thread is
    // never started.
    if (!start_pattern()) return;
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    // serve() sets one of the two flags once the bus has answered. After a timeout neither is set
    // and ok() is still false.
    ready_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ready_ || failed_; });
  }
  ~FakeScreenCastPortal() {
    // serve() creates the context, so it is null when the constructor returned early. The quit is
    // queued on the context instead of being called from here: a quit that arrives after ready_ is
    // set but before g_main_loop_run() starts would be lost, while a queued callback waits for the
    // loop.
    if (context_) {
      g_main_context_invoke(
          context_,
          [](gpointer p) {
            g_main_loop_quit(static_cast<GMainLoop*>(p));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    // The D-Bus callbacks hold `this`, so their thread has to end before the members are
    // destroyed.
    if (thread_.joinable()) thread_.join();
    stop_pattern();
  }
  FakeScreenCastPortal(const FakeScreenCastPortal&) = delete;
  FakeScreenCastPortal& operator=(const FakeScreenCastPortal&) = delete;

  bool ok() const {
    std::lock_guard lock(mutex_);
    return ready_ && !failed_;
  }
  // The next Start answers "cancelled" (the person closed the chooser).
  void cancel_next_start(bool cancel) { cancel_ = cancel; }
  // Starts that came without a token this portal handed out: the chooser would have shown.
  int chooser_shown() const { return chooser_shown_; }
  // Counts cancelled starts too, unlike chooser_shown().
  int starts() const { return starts_; }
  // These three come from the latest SelectSources; an option the client left out reads as 0.
  std::uint32_t last_types() const { return last_types_; }
  std::uint32_t last_cursor_mode() const { return last_cursor_mode_; }
  std::uint32_t last_persist_mode() const { return last_persist_mode_; }
  // Casts a new node whose buffers are `memory`; the next Start hands it out.
  bool use_memory(Memory memory) {
    // The loop's callbacks read memory_, and the stream's flags and format depend on it, so the
    // old stream goes and a new one is made under one lock. The wait comes after the unlock, since
    // the loop thread needs the lock to learn the new node's id.
    pw_thread_loop_lock(pw_loop_);
    destroy_stream();
    memory_ = memory;
    // Until the new stream has drawn a frame, buffer_type() gives SPA_ID_INVALID and not the
    // previous stream's type.
    buffer_type_ = SPA_ID_INVALID;
    bool ok = make_stream();
    pw_thread_loop_unlock(pw_loop_);
    return ok && wait_for_node();
  }
  // Casts the pattern at another size from now on: the stream is renegotiated, and its
  // buffers (this many) made anew, as a desktop does when the cast window or output
  // changes size.
  void resize(int width, int height, int buffers = 4) {
    // on_param() and on_process() read these fields on the loop thread, so they change together
    // under its lock. The node stays the same, so a client that is already connected sees a new
    // format and needs no new Start.
    pw_thread_loop_lock(pw_loop_);
    options_.width = width;
    options_.height = height;
    buffers_ = buffers;
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[1] = {format_param(b)};
    pw_stream_update_params(stream_, params, 1);
    pw_thread_loop_unlock(pw_loop_);
  }
  // The type (SPA_DATA_*) of the buffer last drawn into, and whether the agreed format
  // carried a modifier.
  std::uint32_t buffer_type() const { return buffer_type_; }
  bool format_had_modifier() const { return format_had_modifier_; }
  // Ends every open session as the desktop's indicator does.
  void close_sessions() {
    // The sessions map belongs to the D-Bus thread, so the work is queued there and this call may
    // return before the signals are sent; a test has to wait for their effect. The loop must be
    // running, so call it only when ok().
    g_main_context_invoke(
        context_,
        [](gpointer p) {
          auto* self = static_cast<FakeScreenCastPortal*>(p);
          // Each Closed signal is addressed to the connection that created the session, not
          // broadcast.
          for (const auto& [path, sender] : self->sessions_)
            g_dbus_connection_emit_signal(self->conn_, sender.c_str(), path.c_str(), "org.freedesktop.portal.Session",
                                          "Closed", g_variant_new("(a{sv})", nullptr), nullptr);
          // A second call finds nothing to close. Restore tokens are kept, so a client can still
          // start again without the chooser.
          self->sessions_.clear();
          return G_SOURCE_REMOVE;
        },
        this);
  }

 private:
  // GDBus checks incoming arguments against these signatures before call() runs, so the format
  // strings there must agree with them. The 'o' results are request paths; the 'h' result is an
  // index into the file descriptors sent with the reply.
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.portal.ScreenCast'>"
      "<method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
      "<method name='SelectSources'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
      "<arg type='o' direction='out'/></method>"
      "<method name='Start'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
      "<method name='OpenPipeWireRemote'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
      "<arg type='h' direction='out'/></method>"
      "<property name='AvailableSourceTypes' type='u' access='read'/>"
      "<property name='AvailableCursorModes' type='u' access='read'/>"
      "<property name='version' type='u' access='read'/>"
      "</interface></node>";

  // Turns a unique bus name into a path element: the leading colon is dropped and dots become
  // underscores, so ":1.42" gives "1_42".
  static std::string sender_part(const char* sender) {
    std::string s = sender + 1;
    std::replace(s.begin(), s.end(), '.', '_');
    return s;
  }
  // The "&s" lookup borrows the text from `options`; returning a std::string copies it, so it
  // outlives the variant. A missing key, or one of another type, gives an empty string.
  static std::string option_string(GVariant* options, const char* key) {
    const gchar* v = nullptr;
    return g_variant_lookup(options, key, "&s", &v) ? v : "";
  }
  static std::uint32_t option_u(GVariant* options, const char* key) {
    guint32 v = 0;
    g_variant_lookup(options, key, "u", &v);
    return v;
  }

  // Sends the second half of an answer. The path must equal the one request_path() put in the
  // method's reply, because the client listens there: sender ":1.42" with handle_token "t1" gives
  // ".../request/1_42/t1". A code of 0 means success and 1 means cancelled. The floating `results`
  // is taken over by the signal's tuple, so callers don't free it.
  void respond(const char* sender, GVariant* options, std::uint32_t code, GVariant* results) {
    std::string path =
        "/org/freedesktop/portal/desktop/request/" + sender_part(sender) + "/" + option_string(options, "handle_token");
    g_dbus_connection_emit_signal(conn_, sender, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
  }
  std::string request_path(const char* sender, GVariant* options) {
    return "/org/freedesktop/portal/desktop/request/" + sender_part(sender) + "/" +
           option_string(options, "handle_token");
  }

  // Runs on the D-Bus thread. Each branch answers the invocation once, which also gives up its
  // ownership. There is no final else, since GDBus itself rejects methods that kXml does not list.
  void call(const char* sender, const char* method, GVariant* params, GDBusMethodInvocation* invocation) {
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (!std::strcmp(method, "CreateSession")) {
      GVariant* options = nullptr;
      // "@a{sv}" returns a new reference, hence the unref at the end of the branch; the "&o" and
      // "&s" strings in the other branches are borrowed from `params`.
      g_variant_get(params, "(@a{sv})", &options);
      std::string session = "/org/freedesktop/portal/desktop/session/" + sender_part(sender) + "/" +
                            option_string(options, "session_handle_token");
      sessions_[session] = sender;
      // The reply goes out before the Response signal, so the client knows the request path by the
      // time the result arrives.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request_path(sender, options).c_str()));
      g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
      respond(sender, options, 0, g_variant_builder_end(&results));
      g_variant_unref(options);
    } else if (!std::strcmp(method, "SelectSources")) {
      const gchar* session = nullptr;
      GVariant* options = nullptr;
      g_variant_get(params, "(&o@a{sv})", &session, &options);
      last_types_ = option_u(options, "types");
      last_cursor_mode_ = option_u(options, "cursor_mode");
      last_persist_mode_ = option_u(options, "persist_mode");
      // Kept per session until Start, which is where the token is judged.
      restore_[session] = option_string(options, "restore_token");
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request_path(sender, options).c_str()));
      respond(sender, options, 0, g_variant_builder_end(&results));
      g_variant_unref(options);
    } else if (!std::strcmp(method, "Start")) {
      const gchar *session = nullptr, *parent = nullptr;
      GVariant* options = nullptr;
      g_variant_get(params, "(&o&s@a{sv})", &session, &parent, &options);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request_path(sender, options).c_str()));
      ++starts_;
      // The exchange clears the flag as it reads it, so one request to cancel affects one Start.
      // The session's restore token is not used up by a cancelled Start.
      if (cancel_.exchange(false)) {
        respond(sender, options, 1, g_variant_builder_end(&results));
      } else {
        // The first Start, without a token, counts a chooser and issues "fake-token-1". A later
        // session that brings "fake-token-1" adds no count, uses it up and gets "fake-token-2".
        // Bringing "fake-token-1" once more counts a chooser again, because it is gone from
        // tokens_.
        if (!tokens_.count(restore_[session])) ++chooser_shown_;
        tokens_.erase(restore_[session]);  // a token is good for one restore, as the real portal's
        std::string token = "fake-token-" + std::to_string(++issued_);
        tokens_.insert(token);
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&props, "{sv}", "size", g_variant_new("(ii)", options_.width, options_.height));
        // Echoes the types the client asked for, or 1 when it named none.
        g_variant_builder_add(&props, "{sv}", "source_type",
                              g_variant_new_uint32(last_types_.load() ? last_types_.load() : 1u));
        GVariantBuilder streams;
        g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
        // The id is read at this moment, so a Start after use_memory() names the new stream's
        // node.
        g_variant_builder_add(&streams, "(u@a{sv})", node_.load(), g_variant_builder_end(&props));
        g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
        g_variant_builder_add(&results, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
        respond(sender, options, 0, g_variant_builder_end(&results));
      }
      g_variant_unref(options);
    } else if (!std::strcmp(method, "OpenPipeWireRemote")) {
      // Gives the client a connected socket to the same PipeWire server the pattern runs on.
      // remote_ is used as a socket path here, so it must be a full path that fits sun_path, not a
      // bare remote name.
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, remote_.c_str(), sizeof(addr.sun_path) - 1);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (fd >= 0) ::close(fd);
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed", "no PipeWire");
        // This early return skips the clear at the end of the function.
        g_variant_builder_clear(&results);
        return;
      }
      // The list takes ownership of fd, so it is not closed here; dropping the list closes our
      // copy. The 0 in the reply is the descriptor's index in the list.
      GUnixFDList* list = g_unix_fd_list_new_from_array(&fd, 1);
      g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
      g_object_unref(list);
    }
    // Frees the builder in the branch that never ended it; after g_variant_builder_end() there is
    // nothing left to free.
    g_variant_builder_clear(&results);
  }

  // Body of the D-Bus thread: connects, registers the object, claims the name, reports the outcome
  // to the constructor, then serves until the destructor quits the loop. On failure it skips the
  // loop and goes straight to the cleanup.
  void serve() {
    context_ = g_main_context_new();
    // GDBus delivers an object's calls to the context that is the thread default when it is
    // registered, so this has to come before the registration below.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    conn_ = g_dbus_connection_new_for_address_sync(
        bus_address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* invocation,
           gpointer p) { static_cast<FakeScreenCastPortal*>(p)->call(sender, method, params, invocation); },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer p) -> GVariant* {
          auto* self = static_cast<FakeScreenCastPortal*>(p);
          if (!std::strcmp(name, "AvailableSourceTypes")) return g_variant_new_uint32(self->options_.source_types);
          if (!std::strcmp(name, "AvailableCursorModes")) return g_variant_new_uint32(3);
          // The one property left is `version`. There is no setter below because all three are
          // read-only.
          return g_variant_new_uint32(4);
        },
        nullptr,
        {}};
    // The object is registered before the name is requested, so a client that sees the name appear
    // finds the interface already there.
    bool registered =
        conn_ && g_dbus_connection_register_object(conn_, "/org/freedesktop/portal/desktop", info->interfaces[0],
                                                   &vtable, this, nullptr, nullptr) > 0;
    g_dbus_node_info_unref(info);
    guint owner = 0;
    if (registered) {
      GVariant* r =
          g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      // A failed call leaves owner at 0, which counts as not ready, just like any reply other than
      // 1.
      if (r) {
        g_variant_get(r, "(u)", &owner);
        g_variant_unref(r);
      }
    }
    {
      // Set under the mutex so that the waiting constructor cannot miss the change between its
      // check and its sleep.
      std::lock_guard lock(mutex_);
      ready_ = owner == 1;
      failed_ = !ready_;
    }
    ready_cv_.notify_all();
    if (ready_) g_main_loop_run(loop_);
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // The test pattern: a PipeWire video source driving itself at options_.fps.
  bool start_pattern() {
    pw_init(nullptr, nullptr);
    pw_loop_ = pw_thread_loop_new("fake-portal", nullptr);
    pw_context_ = pw_context_new(pw_thread_loop_get_loop(pw_loop_), nullptr, 0);
    // Locked before the loop thread starts, so no callback runs while the core and the stream are
    // still being set up.
    pw_thread_loop_lock(pw_loop_);
    pw_thread_loop_start(pw_loop_);
    pw_core_ = pw_context_connect(pw_context_, pw_properties_new(PW_KEY_REMOTE_NAME, remote_.c_str(), nullptr), 0);
    // With no core there is no stream, and the short circuit here and below keeps wait_for_node()
    // from asking a null one for its id.
    bool ok = pw_core_ != nullptr && make_stream();
    pw_thread_loop_unlock(pw_loop_);
    return ok && wait_for_node();
  }

  bool wait_for_node() {
    // The server assigns the id some time after the connect, so this polls for up to 500 x 10 ms,
    // about 5 s. The lock is held just for the query; holding it during the sleep would stall the
    // loop that receives the id.
    for (int i = 0; i < 500 && node_ == SPA_ID_INVALID; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      pw_thread_loop_lock(pw_loop_);
      node_ = pw_stream_get_node_id(stream_);
      pw_thread_loop_unlock(pw_loop_);
    }
    return node_ != SPA_ID_INVALID;
  }

  // With the loop locked. DMA-BUF-typed buffers are the stream's own (ALLOC_BUFFERS).
  bool make_stream() {
    // Forgets the old id first, or wait_for_node() would return at once with the node of a
    // destroyed stream.
    node_ = SPA_ID_INVALID;
    stream_ =
        pw_stream_new(pw_core_, "fake screen cast", pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", nullptr));
    // Static because the stream keeps a pointer to the table, not a copy. The object itself
    // travels as the listener's data, so one table serves successive streams.
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.param_changed = [](void* p, uint32_t id, const spa_pod* param) {
        static_cast<FakeScreenCastPortal*>(p)->on_param(id, param);
      };
      e.add_buffer = [](void* p, pw_buffer* b) { static_cast<FakeScreenCastPortal*>(p)->on_add_buffer(b); };
      e.remove_buffer = [](void* p, pw_buffer* b) { static_cast<FakeScreenCastPortal*>(p)->on_remove_buffer(b); };
      e.process = [](void* p) { static_cast<FakeScreenCastPortal*>(p)->on_process(); };
      return e;
    }();
    pw_stream_add_listener(stream_, &listener_, &events, this);
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[1] = {format_param(b)};
    // DRIVER makes this stream start the graph's cycles itself, which the timer below does through
    // pw_stream_trigger_process(). Without RT_PROCESS the process callback runs on the loop
    // thread, under the same lock as the other callbacks.
    auto flags = PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS;
    if (memory_ != Memory::Shared) flags |= PW_STREAM_FLAG_ALLOC_BUFFERS;
    if (pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, static_cast<pw_stream_flags>(flags), params, 1) != 0)
      return false;
    // Ticks are ignored unless the stream is streaming, so no frames are drawn while nobody
    // consumes them. At 30 fps the interval is 1,000,000,000 / 30 = 33,333,333 ns.
    timer_ = pw_loop_add_timer(
        pw_thread_loop_get_loop(pw_loop_),
        [](void* p, uint64_t) {
          auto* self = static_cast<FakeScreenCastPortal*>(p);
          if (pw_stream_get_state(self->stream_, nullptr) == PW_STREAM_STATE_STREAMING)
            pw_stream_trigger_process(self->stream_);
        },
        this);
    timespec interval{0, 1'000'000'000L / std::max(1, options_.fps)};
    pw_loop_update_timer(pw_thread_loop_get_loop(pw_loop_), timer_, &interval, &interval, false);
    return true;
  }

  // The one format the pattern offers: RGBx at the current size and rate.
  const spa_pod* format_param(spa_pod_builder& b) const {
    spa_rectangle size = SPA_RECTANGLE(static_cast<uint32_t>(options_.width), static_cast<uint32_t>(options_.height));
    spa_fraction rate = SPA_FRACTION(static_cast<uint32_t>(options_.fps), 1);
    spa_pod_frame f;
    spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_RGBx),
                        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
                        SPA_POD_Fraction(&rate), 0);
    // Marked mandatory, so a consumer that does not handle modifiers cannot agree on this format.
    // Plain DmaBuf leaves the property out.
    if (memory_ == Memory::LinearDmaBuf) {
      spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY);
      spa_pod_builder_long(&b, static_cast<int64_t>(kModifierLinear));
    }
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f));
  }

  // With the loop locked.
  void destroy_stream() {
    // The timer goes first because its callback uses stream_. Both pointers are nulled as they are
    // released, so a repeated call, or one after a make_stream() that failed halfway, does nothing
    // wrong.
    if (timer_) pw_loop_destroy_source(pw_thread_loop_get_loop(pw_loop_), std::exchange(timer_, nullptr));
    if (stream_) {
      spa_hook_remove(&listener_);
      pw_stream_destroy(std::exchange(stream_, nullptr));
    }
  }

  void on_param(uint32_t id, const spa_pod* param) {
    // A null param means the format was cleared, and there is nothing to answer.
    if (id != SPA_PARAM_Format || !param) return;
    format_had_modifier_ = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_modifier) != nullptr;
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    // The buffer layout follows options_, which works because the offer holds a single size. At
    // 640x360 the stride is 640 * 4 = 2560 bytes and a buffer takes 2560 * 360 = 921,600.
    const int stride = options_.width * 4;
    const int types = memory_ == Memory::Shared ? (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr) : 1 << SPA_DATA_DmaBuf;
    const spa_pod* params[2] = {
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(buffers_, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
            SPA_POD_Int(stride * options_.height), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
            SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(types))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))))};
    pw_stream_update_params(stream_, params, 2);
  }

  // Only with ALLOC_BUFFERS: each buffer a memfd, typed as the DMA-BUF a GPU would give.
  void on_add_buffer(pw_buffer* b) {
    spa_data& d = b->buffer->datas[0];
    // At this point d.type is still a bit mask of the types allowed, not one type; below it is
    // replaced by the type chosen.
    if (memory_ == Memory::Shared || !(d.type & (1u << SPA_DATA_DmaBuf))) return;
    const auto size = static_cast<std::size_t>(options_.width) * 4 * static_cast<std::size_t>(options_.height);
    int fd = memfd_create("fake-dmabuf", MFD_CLOEXEC);
    void* data = fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0
                     ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                     : MAP_FAILED;
    // The buffer is left without data, and on_process() then queues it undrawn.
    if (data == MAP_FAILED) {
      if (fd >= 0) close(fd);
      return;
    }
    d.type = SPA_DATA_DmaBuf;
    d.flags = SPA_DATA_FLAG_READWRITE;
    // The descriptor and the mapping stay with the buffer until on_remove_buffer() releases them.
    d.fd = fd;
    d.mapoffset = 0;
    d.maxsize = static_cast<uint32_t>(size);
    d.data = data;
  }
  void on_remove_buffer(pw_buffer* b) {
    spa_data& d = b->buffer->datas[0];
    if (d.type != SPA_DATA_DmaBuf || !d.data) return;
    // Unmaps by the size stored with the buffer, because resize() may have changed options_ since
    // it was mapped.
    munmap(d.data, d.maxsize);
    close(static_cast<int>(d.fd));
    d.data = nullptr;
  }

  void on_process() {
    pw_buffer* b = pw_stream_dequeue_buffer(stream_);
    // All buffers are with the consumer, so this frame is skipped.
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    const int stride = options_.width * 4;
    // After a resize() to a larger size, buffers of the old size may still come round; drawing
    // into them would run past their end.
    if (d.data && d.maxsize >= static_cast<std::uint32_t>(stride * options_.height)) {
      auto* px = static_cast<std::uint8_t*>(d.data);
      // A red block (in RGBx order) moving across a grey field that changes every frame.
      std::memset(px, static_cast<int>(frame_ * 7 % 200), static_cast<std::size_t>(stride) * options_.height);
      // At 640x360 the block is 90 pixels square and x0 runs from 0 to 549, so its right edge
      // stays inside the row. The width must be more than a quarter of the height, or the modulus
      // below is not positive.
      const int block = options_.height / 4;
      const int x0 = static_cast<int>(frame_ * 8 % static_cast<std::uint64_t>(options_.width - block));
      for (int y = 0; y < block; ++y)
        for (int x = x0; x < x0 + block; ++x) {
          std::uint8_t* p = px + y * stride + x * 4;
          p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 255;
        }
      // The consumer reads the chunk, not maxsize, to learn which bytes are valid and how long a
      // row is.
      d.chunk->offset = 0;
      d.chunk->stride = stride;
      d.chunk->size = static_cast<uint32_t>(stride * options_.height);
      buffer_type_ = d.type;
      ++frame_;
    }
    // Null when the consumer did not agree to the header metadata that on_param() offers.
    if (auto* h = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(b->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      // Monotonic time in nanoseconds: 12 s and 500 ns give 12,000,000,500.
      h->pts = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
      h->flags = 0;
      h->seq = frame_;
    }
    // Queued even when nothing was drawn, because a dequeued buffer that is not given back is lost
    // to the stream.
    pw_stream_queue_buffer(stream_, b);
  }

  void stop_pattern() {
    // Still null if start_pattern() never made a loop.
    if (!pw_loop_) return;
    pw_thread_loop_lock(pw_loop_);
    destroy_stream();
    if (pw_core_) pw_core_disconnect(pw_core_);
    pw_thread_loop_unlock(pw_loop_);
    // Stopping joins the loop thread, which needs the lock to finish, so it comes after the
    // unlock. The context uses the loop and is therefore destroyed before it.
    pw_thread_loop_stop(pw_loop_);
    pw_context_destroy(pw_context_);
    pw_thread_loop_destroy(pw_loop_);
    pw_loop_ = nullptr;
  }

  std::string bus_address_, remote_;
  Options options_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false, failed_ = false;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  // D-Bus thread only.
  std::map<std::string, std::string> sessions_;  // path -> owner
  // Entries outlive close_sessions(), which clears sessions_ alone.
  std::map<std::string, std::string> restore_;   // session -> token it came with
  // Tokens issued and not yet used for a restore.
  std::set<std::string> tokens_;
  int issued_ = 0;
  // Set by the test's thread and consumed by Start on the D-Bus thread.
  std::atomic<bool> cancel_{false};
  std::atomic<int> chooser_shown_{0}, starts_{0};
  std::atomic<std::uint32_t> last_types_{0}, last_cursor_mode_{0}, last_persist_mode_{0};

  pw_thread_loop* pw_loop_ = nullptr;
  pw_context* pw_context_ = nullptr;
  pw_core* pw_core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  spa_source* timer_ = nullptr;
  std::atomic<std::uint32_t> node_{SPA_ID_INVALID};
  // Counts drawn frames and drives the picture: at 30 the grey is 30 * 7 % 200 = 10 and, at
  // 640x360, the block starts at 240. It keeps counting across use_memory() and resize().
  std::uint64_t frame_ = 0;
  int buffers_ = 4;  // how many buffers the stream asks for
  Memory memory_ = Memory::Shared;
  std::atomic<std::uint32_t> buffer_type_{SPA_ID_INVALID};
  std::atomic<bool> format_had_modifier_{false};
};

}  // namespace pelko::fakes
