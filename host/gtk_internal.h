#pragma once
// Shared by the GTK/WebKitGTK sources of the host; not for other modules.
#include "base/thread.h"
#include "host/application.h"
#include "host/asset_scope.h"
#include "host/media_server.h"
#include "features/clips/desktop_open.h"
#include "features/updater/updater.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace pelko::host {

// This program's file by /proc/self/exe, without the " (deleted)" the kernel adds
// once an update has replaced it.
std::filesystem::path running_executable();

// Runs `fn` on the main loop (at once when already on it).
void run_on_main(std::function<void()> fn);

// When the X server's connection is lost, the log says so before the process ends
// (with status 1, as GDK ends it). Nothing on other displays. After gtk_init.
void say_when_display_lost();

// GTK, WebKit and JavaScriptCore may be called from the main thread only: another
// thread corrupts the engine and crashes it far from the fault. Their entry points say
// so with thread::assert_main_thread, which logs the caller and ends the process.

// The one reply of a bridge call. send() may be called from any thread; the first
// call wins. Dropped unanswered, it answers with an error so no call hangs.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::string name);
  ~PendingReply();
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  void send(bool ok, std::string body);
  void send_json(const json::Json& value);
  const std::string& name() const { return name_; }

 private:
  std::atomic<WebKitScriptMessageReply*> reply_;
  JSCContext* context_;
  std::string name_;
};

using ReplyPtr = std::shared_ptr<PendingReply>;

class GtkEventEmitter final : public host_api::EventEmitter {
 public:
  explicit GtkEventEmitter(Application::Impl& impl) : impl_(impl) {}
  std::expected<void, std::string> emit(std::string_view name, const json::Json& payload) override;

 private:
  Application::Impl& impl_;
};

// What a file chooser is asked for; shared by the Dialogs interface and the page's
// dialog facility.
struct ChooserSpec {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title;
  std::string suggested_name;
  std::vector<host_api::DialogFilter> filters;
};
using ChooserResult = std::expected<std::optional<std::filesystem::path>, std::string>;

// Shows a native file chooser without blocking the loop; `done` runs on the main loop.
void show_file_chooser(Application::Impl& impl, ChooserSpec spec, std::function<void(ChooserResult)> done);

// The asking thread waits for the main loop's answer. Once the loop has ended, close()
// answers every waiting call "cancelled", as every later one is, so that no task thread
// waits for a loop that no longer runs.
class GtkDialogs final : public host_api::Dialogs {
 public:
  explicit GtkDialogs(Application::Impl& impl) : impl_(impl) {}
  ChooserResult pick_folder(std::string_view title) override;
  ChooserResult open_file(std::string_view title, const std::vector<host_api::DialogFilter>& filters) override;
  ChooserResult save_file(std::string_view title, std::string_view suggested_name,
                          const std::vector<host_api::DialogFilter>& filters) override;
  void close();

 private:
  using Answer = std::shared_ptr<std::promise<ChooserResult>>;
  ChooserResult wait_for(ChooserSpec spec);
  void answer(const Answer& waiting, ChooserResult result);
  Application::Impl& impl_;
  std::mutex mutex_;
  std::vector<Answer> waiting_;
  bool closed_ = false;
};

// The page's updater facility: one check, download or install at a time, on the
// "updater" thread, which answers the call from there. Destroying it asks the running
// step to stop (see features/updater) and joins the thread. Methods: main thread.
class UpdaterFacility {
 public:
  using Work = std::function<void(ReplyPtr, std::stop_token)>;
  // Refused with "the updater is busy" while another operation runs.
  void run(ReplyPtr reply, Work work);

  std::mutex mutex;                            // guards the two below
  std::optional<updater::UpdateInfo> found;    // the newer version the last check found
  std::optional<std::filesystem::path> ready;  // its verified package

 private:
  updater::UpdateLibraries libraries_;
  bool busy_ = false;           // under mutex
  thread::NamedThread thread_;  // last: stopped and joined before the rest goes
};

struct Application::Impl {
  Config config;
  CommandHandler handler;
  std::vector<std::string> argv;
  std::filesystem::path executable;  // resolved at start, before an update can replace the file
  FolderScope scope;
  std::unique_ptr<MediaServer> media;
  std::string policy;
  GtkEventEmitter events{*this};
  GtkDialogs dialogs{*this};
  clips::DesktopOpener opener;  // the opener, the file manager and a restart
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::function<void(Application&)> setup;
  Application* owner = nullptr;
  int exit_code = 0;
  std::vector<std::chrono::steady_clock::time_point> page_deaths;  // when the page's process died, last minute
  // GLIBC_TUNABLES was set for the page's process, not by the user (webview_gtk.cpp).
  bool page_allocator_tunables = false;
  bool keyboard_grabbed = false;  // a hotkey field of the page listens (facilities_gtk.cpp)
  UpdaterFacility updater;        // last: its thread uses the emitter and the rest

  bool granted(std::string_view name) const;
  void quit(int code);
};

// Start at log-on and the updater (facilities_update.cpp).
void autostart_is_enabled(Application::Impl& impl, const json::Json& args, ReplyPtr reply);
void autostart_enable(Application::Impl& impl, const json::Json& args, ReplyPtr reply);
void autostart_disable(Application::Impl& impl, const json::Json& args, ReplyPtr reply);
void updater_check(Application::Impl& impl, const json::Json& args, ReplyPtr reply);
void updater_download(Application::Impl& impl, const json::Json& args, ReplyPtr reply);
void updater_install(Application::Impl& impl, const json::Json& args, ReplyPtr reply);
void updater_download_and_install(Application::Impl& impl, const json::Json& args, ReplyPtr reply);

// Lets go of the keyboard a hotkey field took; nothing when it holds none.
void release_keyboard(Application::Impl& impl);

// The page's framework facilities ("plugin:…"); refuses names not granted.
void serve_facility(Application::Impl& impl, const std::string& name, const json::Json& args, ReplyPtr reply);

}  // namespace pelko::host
