#include "features/clips/desktop_open.h"

#include "base/child_process.h"
#include "base/fs.h"
#include "base/log.h"

#include <gio/gio.h>

namespace pelko::clips {

namespace {

constexpr int kShowItemsTimeoutMs = 5000;

// false when no file manager answered; the reason is logged at debug level.
bool show_items_over_dbus(const std::filesystem::path& path) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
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
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr,
      &error);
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
