/*
 * Starts desktop programs without waiting for them, and asks the file manager over D-Bus to select
 * a file. show_items hands the request to a heap-allocated ShowCall, whose callbacks run on one
 * main context: on_bus, on_shown, then finish, with a timer that cancels whichever step is
 * pending. reveal_in_file_manager makes this blocking by running a private context until the
 * outcome arrives, and opens the folder through xdg-open unless the file was shown.
 */
#include "features/clips/desktop_open.h"

#include "base/fs.h"
#include "base/log.h"

#include <gio/gio.h>

#include <optional>
#include <utility>

namespace pelko::clips {

namespace {

// One bound for reaching the bus and the file manager's answer together: a bus that
// accepts the connection and never speaks would otherwise hold the reveal for good.
constexpr guint kRevealLimitMs = 5000;

// One ShowItems call in flight; it deletes itself when it has called `done`.
class ShowCall {
 public:
  ShowCall(std::string uri, std::function<void(ShowItems)> done) : uri_(std::move(uri)), done_(std::move(done)) {}
  // The context holds its own reference to an attached timer, so unreferencing alone would leave
  // it armed with a pointer to this freed object.
  ~ShowCall() {
    g_source_destroy(timer_);
    g_source_unref(timer_);
    g_object_unref(cancel_);
  }
  ShowCall(const ShowCall&) = delete;
  ShowCall& operator=(const ShowCall&) = delete;

  void begin() {
    g_source_set_callback(
        timer_,
        +[](gpointer data) -> gboolean {
          g_cancellable_cancel(static_cast<ShowCall*>(data)->cancel_);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    GMainContext* context = g_main_context_ref_thread_default();
    g_source_attach(timer_, context);
    g_main_context_unref(context);
    g_bus_get(G_BUS_TYPE_SESSION, cancel_, on_bus, this);
  }

 private:
  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<ShowCall*>(data);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
      // The timer is the one thing that cancels, so a cancelled error here means the limit ran out
      // before the bus was reached.
      bool silent = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      log::debug(log::kTarget, "reveal: no session bus: {}", error ? error->message : "unknown");
      if (error) g_error_free(error);
      return self->finish(silent ? ShowItems::BusSilent : ShowItems::NoFileManager);
    }
    const gchar* uris[] = {self->uri_.c_str(), nullptr};
    // The timer from begin still runs: if the bus took 3 s, cancel_ ends this call after 2 s more,
    // whatever its own 5 s limit says.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(kRevealLimitMs), self->cancel_, on_shown, self);
    g_object_unref(bus);  // the call holds its own reference
  }

  static void on_shown(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<ShowCall*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
      log::debug(log::kTarget, "reveal: ShowItems failed: {}", error ? error->message : "unknown");
      if (error) g_error_free(error);
      return self->finish(ShowItems::NoFileManager);
    }
    g_variant_unref(reply);
    self->finish(ShowItems::Shown);
  }

  void finish(ShowItems outcome) {
    // `done` has to leave the object first, since deleting it destroys done_. Callers return at
    // once because self is gone.
    auto done = std::move(done_);
    delete this;
    done(outcome);
  }

  std::string uri_;
  std::function<void(ShowItems)> done_;
  GCancellable* cancel_ = g_cancellable_new();
  GSource* timer_ = g_timeout_source_new(kRevealLimitMs);
};

}  // namespace

std::expected<void, int> DesktopOpener::start(const std::vector<std::string>& argv) {
  return children_.spawn_detached(argv);
}

std::expected<void, std::string> DesktopOpener::open_with_default_program(const std::filesystem::path& path) {
  auto started = start({"xdg-open", path.native()});
  if (!started) return std::unexpected(fs::os_error_text(started.error()));
  return {};
}

void DesktopOpener::show_items(const std::filesystem::path& path, std::function<void(ShowItems)> done) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  // A relative path has no file URI. `done` then runs before show_items returns, so the loop in
  // reveal_in_file_manager finds its outcome already set.
  if (!uri) return done(ShowItems::NoFileManager);
  auto* call = new ShowCall(uri, std::move(done));
  g_free(uri);
  call->begin();
}

std::expected<void, std::string> DesktopOpener::reveal_in_file_manager(const std::filesystem::path& path) {
  // The asynchronous call, served by a main context of this thread's own.
  GMainContext* context = g_main_context_new();
  // Has to come before show_items, which ties the timer and the bus call to whatever context is
  // the thread's default at that moment.
  g_main_context_push_thread_default(context);
  std::optional<ShowItems> outcome;
  show_items(path, [&outcome](ShowItems o) { outcome = o; });
  while (!outcome) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (*outcome == ShowItems::Shown) return {};
  // For /v/a.mp4 this opens /v; a bare a.mp4 has no parent, so the path itself is opened.
  return open_with_default_program(path.parent_path().empty() ? path : path.parent_path());
}

}  // namespace pelko::clips
