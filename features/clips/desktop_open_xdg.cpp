#include "features/clips/desktop_open.h"

#include "base/child_process.h"
#include "base/fs.h"
#include "base/log.h"

#include <gio/gio.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pelko::clips {

namespace {

// One bound for reaching the bus and the file manager's answer together: a bus that
// accepts the connection and never speaks would otherwise hold the thread for good.
constexpr auto kRevealLimit = std::chrono::seconds(5);
constexpr int kShowItemsTimeoutMs = 5000;

// Cancels `cancellable` when the limit passes before the owner is done; the owner's
// scope joins the watching thread.
class Deadline {
 public:
  Deadline(GCancellable* cancellable, std::chrono::steady_clock::duration limit)
      : thread_([this, cancellable, limit] {
          pthread_setname_np(pthread_self(), "clips:reveal");
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable);
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;  // last: started once the members it uses exist
};

bool call_show_items(const std::filesystem::path& path, GCancellable* cancellable) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error);
  if (!bus) {
    log::debug(log::kTarget, "reveal: no session bus: {}", error ? error->message : "unknown");
    if (error) g_error_free(error);
    return false;
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) {
    g_object_unref(bus);
    return false;
  }
  const gchar* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs,
      cancellable, &error);
  g_free(uri);
  g_object_unref(bus);
  if (!reply) {
    log::debug(log::kTarget, "reveal: ShowItems failed: {}", error ? error->message : "unknown");
    if (error) g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// false when no file manager answered in time; the reason is logged at debug level.
bool show_items_over_dbus(const std::filesystem::path& path) {
  GCancellable* cancellable = g_cancellable_new();
  bool shown = false;
  try {
    Deadline deadline(cancellable, kRevealLimit);
    shown = call_show_items(path, cancellable);
  } catch (const std::system_error& e) {
    log::debug(log::kTarget, "reveal: no deadline thread: {}", e.what());
  }
  g_object_unref(cancellable);
  return shown;
}

}  // namespace

std::expected<void, std::string> open_with_default_program(const std::filesystem::path& path) {
  auto started = spawn_detached({"xdg-open", path.native()});
  if (!started) return std::unexpected(fs::os_error_text(started.error()));
  return {};
}

std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& path) {
  if (show_items_over_dbus(path)) return {};
  return open_with_default_program(path.parent_path().empty() ? path : path.parent_path());
}

}  // namespace pelko::clips
