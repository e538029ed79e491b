/*
 * Fills in the host configuration from constants, with the automation flag as its only input,
 * either directly or on a separate thread. The threaded variant shares one job record with its
 * worker, blocks until the worker has ended and moves the result out. Its errors come back as
 * text, which run_app prints before it ends with status 101.
 */
#include "app/configuration.h"

#include "base/fs.h"
#include "base/thread.h"

#include <pthread.h>

#include <optional>

namespace pelko::app {

host::Config build_configuration(bool automation) {
  host::Config c;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = "org.pelkoclips.PelkoClips";
  c.window.label = "main";
  c.window.title = kProductName;
  c.window.page = "index.html";
  c.window.width = 1280;
  c.window.height = 800;
  c.window.min_width = 1040;
  c.window.min_height = 680;
  c.window.centered = true;
  // With no frame from the desktop, moving, minimizing and closing from within the window rely on
  // the plugin:window commands granted below.
  c.window.decorations = false;
  c.window.dark = true;
  // Shared by img-src and media-src, so images and clips load from the same asset sources; scripts
  // and styles do not get it.
  const std::string asset = host::kAssetSources;
  // A fetch directive missing from this list falls back to default-src, but base-uri has no such
  // fallback and must be named. Inline styles are allowed, inline scripts are not.
  c.csp = {
      {"default-src", {"'self'"}},
      {"base-uri", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"font-src", {"'self'", "data:"}},
      {"img-src", {"'self'", asset, "data:", "blob:"}},
      {"media-src", {"'self'", asset, "blob:"}},
      // The command bridge is a script message handler, not a connection.
      {"connect-src", {"'self'"}},
      {"frame-src", {"'none'"}},
      {"object-src", {"'none'"}},
      {"worker-src", {"'self'"}},
  };
  // Global shortcuts, show/hide/focus, setters, opening paths with their program and
  // creating web views are left out, so the bridge refuses them.
  c.granted = {
      "plugin:app|version",
      "plugin:app|name",
      "plugin:app|identifier",
      "plugin:app|framework_version",
      "plugin:event|emit",
      "plugin:window|close",
      "plugin:window|minimize",
      "plugin:window|maximize",
      "plugin:window|unmaximize",
      "plugin:window|toggle_maximize",
      "plugin:window|start_dragging",
      "plugin:window|grab_keyboard",
      "plugin:window|is_maximized",
      "plugin:window|is_minimized",
      "plugin:window|is_fullscreen",
      "plugin:window|is_focused",
      "plugin:window|is_visible",
      "plugin:window|is_decorated",
      "plugin:window|is_resizable",
      "plugin:window|title",
      "plugin:window|theme",
      "plugin:window|scale_factor",
      "plugin:window|inner_size",
      "plugin:window|outer_size",
      "plugin:window|inner_position",
      "plugin:window|outer_position",
      "plugin:webview|toggle_devtools",
      "plugin:opener|open_url",
      "plugin:opener|reveal_item_in_dir",
      "plugin:dialog|message",
      "plugin:dialog|open",
      "plugin:dialog|save",
      "plugin:process|exit",
      "plugin:process|restart",
      "plugin:updater|check",
      "plugin:updater|download",
      "plugin:updater|install",
      "plugin:updater|download_and_install",
      "plugin:autostart|enable",
      "plugin:autostart|disable",
      "plugin:autostart|is_enabled",
  };
  c.automation = automation;
  return c;
}

std::expected<host::Config, std::string> build_configuration_on_own_thread(bool automation) {
  // Lives on the caller's stack and reaches the worker as a bare pointer, so once the thread has
  // started, this function must not return before the join.
  struct Job {
    bool automation;
    std::optional<host::Config> result;
  } job{automation, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  // The lambda captures nothing because pthread_create takes a plain function pointer; its state
  // travels through &job. The error number is the return value, not errno.
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        thread::set_current_name("config");
        auto* j = static_cast<Job*>(data);
        j->result = build_configuration(j->automation);
        return nullptr;
      },
      &job);
  // The attributes matter only during creation, so they are released here, ahead of the early
  // return, for success and failure alike.
  pthread_attr_destroy(&attr);
  // After a failed creation there is no thread, and `thread` must not be joined.
  if (rc != 0) return std::unexpected("failed to spawn the configuration thread: " + fs::os_error_text(rc));
  // The join also makes the worker's write to job.result visible here, so no lock is needed.
  pthread_join(thread, nullptr);
  if (!job.result) return std::unexpected(std::string("building the configuration failed"));
  return std::move(*job.result);
}

}  // namespace pelko::app
