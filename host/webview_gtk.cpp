// The main window, its web view, the page scheme, the image door of the asset
// protocol and the command bridge.
#include "host/asset_paths.h"
#include "host/bridge_script.h"
#include "host/crash_trace.h"
#include "host/gtk_internal.h"
#include "host/page_files.h"
#include "base/fs.h"
#include "base/log.h"

#include <fmt/format.h>
#include <gdk/gdkwayland.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <thread>

namespace pelko::host {

namespace {

constexpr const char* kBridgeHandler = "pelko";
// What the page's process may hold before it is asked to give memory back (fractions of this).
constexpr guint kPageMemoryLimitMb = 250;
constexpr const char* kPageAllocatorTunables = "glibc.malloc.trim_threshold=131072:glibc.malloc.arena_max=2";

struct Callback {
  std::function<void()> fn;
};

gboolean run_callback(gpointer data) {
  static_cast<Callback*>(data)->fn();
  return G_SOURCE_REMOVE;
}

void delete_callback(gpointer data) { delete static_cast<Callback*>(data); }

void finish_with_error(WebKitURISchemeRequest* request, int code, const char* what) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, what);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// A page whose process died is loaded again: the state lives here, so the page comes
// back as it was. Three deaths within a minute end the retries, so a page that kills
// its process at once does not spin.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& impl = *static_cast<Application::Impl*>(data);
  release_keyboard(impl);  // the field that held it is gone
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded the memory limit"
                                                                         : "it was ended on request";
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    log::warn(log::kTarget, "the page's process ended: {}", why);
    return;
  }
  auto now = std::chrono::steady_clock::now();
  auto& deaths = impl.page_deaths;
  std::erase_if(deaths, [&](auto at) { return now - at > std::chrono::minutes(1); });
  deaths.push_back(now);
  if (deaths.size() > 3) {
    log::error(log::kTarget, "the page's process ended: {}; {} times in a minute, so it is not loaded again", why,
               deaths.size());
    return;
  }
  log::error(log::kTarget, "the page's process ended: {}; loading the page again", why);
  webkit_web_view_reload(view);
}

// A page that loads again has no field listening for a hotkey.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED) release_keyboard(*static_cast<Application::Impl*>(data));
  if (event == WEBKIT_LOAD_FINISHED) log::info(log::kTarget, "the page has loaded");
}

void on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer) {
  if (webkit_web_view_get_is_web_process_responsive(view))
    log::info(log::kTarget, "the page answers again");
  else
    log::warn(log::kTarget, "the page has stopped answering");
}

// Serves the embedded page. Only app://localhost exists; the document carries the
// policy both as a header and as a meta element.
void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& impl = *static_cast<Application::Impl*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::string origin(kPageOrigin);
  if (!uri.starts_with(origin + "/")) return finish_with_error(request, G_IO_ERROR_NOT_FOUND, "unknown page host");
  auto file = find_page_file(uri.substr(origin.size()));
  if (!file) return finish_with_error(request, G_IO_ERROR_NOT_FOUND, "no such page file");
  GBytes* bytes;
  if (file->mime == "text/html") {
    auto html = with_policy_meta(*file->bytes, impl.policy);
    bytes = g_bytes_new(html.data(), html.size());
  } else {
    // The cached bytes outlive the loop; no copy needed.
    bytes = g_bytes_new_static(file->bytes->data(), file->bytes->size());
  }
  auto size = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, file->mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // With headers set, WebKit takes the type from them rather than from the response.
  soup_message_headers_append(headers, "Content-Type", file->mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", impl.policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The asset protocol's image door: files inside the scope, from the descriptor that
// was checked (opening never blocks the main thread on a FIFO).
void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& impl = *static_cast<Application::Impl*>(data);
  auto requested = asset_uri_path(webkit_uri_scheme_request_get_uri(request));
  auto file = requested ? impl.scope.open(*requested) : std::nullopt;
  if (!file) return finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, "outside the asset scope");
  auto size = static_cast<gint64>(file->size());
  auto type = std::string(media_type_for(file->real_path()));
  GInputStream* stream = g_unix_input_stream_new(file->release(), TRUE);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

std::optional<std::string> string_property(JSCValue* object, const char* key) {
  thread::assert_main_thread();
  if (!jsc_value_is_object(object)) return std::nullopt;
  JSCValue* v = jsc_value_object_get_property(object, key);
  std::optional<std::string> out;
  if (v && jsc_value_is_string(v)) {
    gchar* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

bool page_is_current(const Application::Impl& impl) {
  const char* uri = webkit_web_view_get_uri(impl.view);
  return uri && std::string_view(uri).starts_with(std::string(kPageOrigin) + "/");
}

void serve_bridge_call(Application::Impl& impl, JSCValue* value, const std::shared_ptr<PendingReply>& call,
                       const std::string& name) {
  // Remote content gets nothing; navigation away from the page is refused anyway.
  if (!page_is_current(impl)) return call->send(false, fmt::format("{} is not allowed from this origin", name));
  std::variant<json::Json, invocation::RawBytes> args = json::Json::object();
  if (auto b64 = string_property(value, "b")) {
    gsize size = 0;
    guchar* raw = g_base64_decode(b64->c_str(), &size);
    args = invocation::RawBytes(raw, raw + size);
    g_free(raw);
  } else if (auto text = string_property(value, "a")) {
    auto parsed = json::parse_bounded(*text);
    if (!parsed)
      return call->send(false, parsed.error() == json::TextRefusal::TooDeep
                                   ? fmt::format("the arguments nest deeper than {} levels", json::kMaxDepth)
                                   : std::string("the arguments are not JSON"));
    args = std::move(*parsed);
  }
  if (name.starts_with("plugin:")) {
    static const json::Json kNoArgs = json::Json::object();
    const auto* json_args = std::get_if<json::Json>(&args);
    return serve_facility(impl, name, json_args ? *json_args : kNoArgs, call);
  }
  invocation::Invocation inv;
  inv.command = name;
  inv.args = std::move(args);
  inv.responder = invocation::Responder([call](invocation::Reply r) { call->send(r.ok, std::move(r.body)); });
  inv.app = impl.owner->handle();
  if (!impl.handler(std::move(inv))) call->send(false, fmt::format("Command {} not found", name));
}

// The barrier of the bridge: nothing thrown below may leave a GTK signal handler.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  thread::assert_main_thread();
  auto& impl = *static_cast<Application::Impl*>(data);
  auto name = string_property(value, "c");
  auto call = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), name.value_or(""));
  if (!name) {
    call->send(false, "a bridge call needs a command name");
    return TRUE;
  }
  try {
    serve_bridge_call(impl, value, call, *name);
  } catch (const std::exception& e) {
    log::error(log::kTarget, "command {} threw: {}", *name, e.what());
    call->send(false, fmt::format("command {} failed: {}", *name, e.what()));
  } catch (...) {
    log::error(log::kTarget, "command {} threw", *name);
    call->send(false, fmt::format("command {} failed", *name));
  }
  return TRUE;
}

// The page stays on its own origin: links and scripts cannot take the window elsewhere.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view u = uri ? uri : "";
  if (u.starts_with(std::string(kPageOrigin) + "/") || u == "about:blank") return FALSE;
  log::debug(log::kTarget, "refused navigation to {}", u);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Application::Impl*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Pelko Clips");
  webkit_application_info_set_version(info, 0, 2, 1);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

void set_window_icon(GtkWindow* window) {
  auto icon = find_page_file("/pelko-clips.png");
  if (!icon) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->bytes->data()), icon->bytes->size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pixbuf);
  }
  g_object_unref(loader);
}

// A GPU the page's process could render with: a DRM render node.
bool has_render_node() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD")) return true;
  return false;
}

// One local page that never navigates: no back-forward cache and the smallest resource
// cache, and the page's process is told to give memory back (caches dropped, the heap
// collected) once it holds more than a local page needs, well before the system runs short.
WebKitWebContext* page_context() {
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kPageMemoryLimitMb);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.4);  // from 100 MB: caches go
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);        // from 125 MB: collect as well
  webkit_memory_pressure_settings_set_poll_interval(pressure, 5.0);
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

}  // namespace

std::filesystem::path running_executable() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string path(self, static_cast<std::size_t>(n));
  // Once the file was replaced, the kernel names the old one so.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

void run_on_main(std::function<void()> fn) {
  // The main thread outside the loop (before it runs, after it ended) queues too.
  if (thread::is_main_thread() && g_main_context_is_owner(g_main_context_default())) return fn();
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_callback, new Callback{std::move(fn)}, delete_callback);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

PendingReply::PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::string name)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(static_cast<JSCContext*>(g_object_ref(context))),
      name_(std::move(name)) {}

PendingReply::~PendingReply() { send(false, fmt::format("command {} ended without a reply", name_)); }

void PendingReply::send(bool ok, std::string body) {
  WebKitScriptMessageReply* reply = reply_.exchange(nullptr);
  if (!reply) return;
  JSCContext* context = context_;
  run_on_main([reply, context, text = encode_bridge_reply(ok, body)] {
    thread::assert_main_thread();
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

void PendingReply::send_json(const json::Json& value) { send(true, json::to_compact(value)); }

std::expected<void, std::string> GtkEventEmitter::emit(std::string_view name, const json::Json& payload) {
  if (!host_api::is_valid_event_name(name)) return std::unexpected(fmt::format("invalid event name: {}", name));
  run_on_main([this, script = event_script(name, json::to_compact(payload))] {
    thread::assert_main_thread();
    if (impl_.view)
      webkit_web_view_evaluate_javascript(impl_.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
  return {};
}

bool Application::Impl::granted(std::string_view name) const {
  return std::find(config.granted.begin(), config.granted.end(), name) != config.granted.end();
}

void Application::Impl::quit(int code) {
  thread::assert_main_thread();
  exit_code = code;
  gtk_main_quit();
}

Application::Application(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

Application::~Application() {
  if (impl_->media) impl_->media->stop();
}

std::expected<std::unique_ptr<Application>, std::string> Application::build(Config config, CommandHandler handler,
                                                                            int argc, char** argv) {
  thread::assert_main_thread();
  // The page's process (it inherits the environment; glibc reads this once, at a process's
  // start, so this process keeps its own allocator as it is): the media engine's threads free
  // their frame buffers into per-thread heaps that glibc keeps once a clip has played. Fewer
  // heaps hold what is freed, and a heap's free top goes back sooner. (A fixed mapping
  // threshold saved more but stalled playback on a loaded machine.) A value the user set stays.
  const bool page_allocator_tunables = !g_getenv("GLIBC_TUNABLES");
  if (page_allocator_tunables) g_setenv("GLIBC_TUNABLES", kPageAllocatorTunables, TRUE);
  auto impl = std::make_unique<Impl>();
  impl->page_allocator_tunables = page_allocator_tunables;
  impl->config = std::move(config);
  impl->handler = std::move(handler);
  for (int i = 0; i < argc; ++i) impl->argv.emplace_back(argv[i]);
  impl->executable = running_executable();

  g_set_prgname("pelko-clips");
  g_set_application_name(impl->config.product_name.c_str());
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(fmt::format("failed to initialise GTK: cannot open display: {}", display ? display : ""));
  }
  say_when_display_lost();
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", impl->config.window.dark, nullptr);

  auto media = MediaServer::start(impl->scope);
  if (!media) return std::unexpected(media.error());
  impl->media = std::move(*media);
  impl->policy = policy_text(impl->config.csp, {std::string(kAssetScheme) + ":", impl->media->origin()});

  impl->context = page_context();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  for (auto scheme : {kPageScheme, kAssetScheme}) {
    std::string s(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }
  webkit_web_context_register_uri_scheme(impl->context, std::string(kPageScheme).c_str(), on_page_request, impl.get(),
                                         nullptr);
  webkit_web_context_register_uri_scheme(impl->context, std::string(kAssetScheme).c_str(), on_asset_request, impl.get(),
                                         nullptr);
  if (impl->config.automation) {
    webkit_web_context_set_automation_allowed(impl->context, TRUE);
    g_signal_connect(impl->context, "automation-started", G_CALLBACK(on_automation_started), impl.get());
  }
  return std::unique_ptr<Application>(new Application(std::move(impl)));
}

host_api::AppHandle Application::handle() {
  host_api::AppHandle h;
  h.events = &impl_->events;
  h.scope = &impl_->scope;
  h.dialogs = &impl_->dialogs;
  h.activate_main_window = [impl = impl_.get()](std::string_view activation_token) {
    run_on_main([impl, token = std::string(activation_token)] {
      thread::assert_main_thread();
      if (!impl->window) return;
      gtk_widget_show_all(GTK_WIDGET(impl->window));
      // On Wayland the desktop gives the focus only to a window that shows the token
      // of the user's action; GTK hands it over with the next focus request.
      if (!token.empty()) {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(impl->window));
        if (GDK_IS_WAYLAND_DISPLAY(display))
          gdk_wayland_display_set_startup_notification_id(display, token.c_str());
        else
          gtk_window_set_startup_id(impl->window, token.c_str());
      }
      gtk_window_present(impl->window);
    });
  };
  h.show_main_window = [activate = h.activate_main_window] { activate({}); };
  return h;
}

void Application::quit(int status) { impl_->quit(status); }

bool Application::show_main_window() {
  thread::assert_main_thread();
  if (!impl_->window) return false;
  gtk_widget_show_all(GTK_WIDGET(impl_->window));
  return true;
}

int Application::run(std::function<void(Application&)> setup) {
  thread::assert_main_thread();
  auto& impl = *impl_;
  const auto& wc = impl.config.window;

  impl.content = webkit_user_content_manager_new();
  std::string media_prefix = impl.media->origin() + "/" + impl.media->token() + "/";
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script(media_prefix).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl.content, script);
  webkit_user_script_unref(script);
  g_signal_connect(impl.content, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(on_bridge_message), &impl);
  webkit_user_content_manager_register_script_message_handler_with_reply(impl.content, kBridgeHandler, nullptr);

  impl.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context, "user-content-manager",
                                           impl.content, "is-controlled-by-automation",
                                           impl.config.automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(impl.view);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, log::enabled("webkit", log::Level::Debug));
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);  // the page never navigates back
  if (!has_render_node()) {
    // Without a GPU, compositing runs through a software GL: every repaint of the page then
    // costs a full-window composite and the GL stack's memory, for a page that needs neither.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  GdkRGBA background{0x0b / 255.0, 0x0a / 255.0, 0x07 / 255.0, 1.0};  // the page's base colour: no white flash
  webkit_web_view_set_background_color(impl.view, &background);
  g_signal_connect(impl.view, "decide-policy", G_CALLBACK(on_decide_policy), &impl);
  g_signal_connect(impl.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &impl);
  g_signal_connect(impl.view, "load-changed", G_CALLBACK(on_load_changed), &impl);
  g_signal_connect(impl.view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed), nullptr);
  // The automation session closes its browsing context by asking the view to close.
  g_signal_connect_swapped(impl.view, "close", G_CALLBACK(+[](Application::Impl* i) {
                             if (i->window) gtk_window_close(i->window);
                           }),
                           &impl);

  impl.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(impl.window, wc.title.c_str());
  gtk_window_set_default_size(impl.window, wc.width, wc.height);
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  gtk_window_set_geometry_hints(impl.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (wc.centered) gtk_window_set_position(impl.window, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(impl.window, wc.decorations);
  gtk_window_set_resizable(impl.window, TRUE);
  set_window_icon(impl.window);
  gtk_container_add(GTK_CONTAINER(impl.window), GTK_WIDGET(impl.view));
  g_signal_connect(impl.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* i = static_cast<Application::Impl*>(data);
                     i->window = nullptr;
                     i->view = nullptr;
                     gtk_main_quit();
                   }),
                   &impl);

  webkit_web_view_load_uri(impl.view, (std::string(kPageOrigin) + "/" + wc.page).c_str());
  install_crash_trace();
  guard_engine_suspend_signal();

  // Setup runs inside the loop, before it serves any command, page request or hotkey.
  impl.setup = std::move(setup);
  g_idle_add_full(
      G_PRIORITY_HIGH,
      +[](gpointer data) -> gboolean {
        auto* i = static_cast<Application::Impl*>(data);
        if (i->setup) std::exchange(i->setup, nullptr)(*i->owner);
        return G_SOURCE_REMOVE;
      },
      &impl, nullptr);
  gtk_main();
  // Nothing on the loop answers a dialog any more: its waiting task is let go.
  impl.dialogs.close();
  impl.media->stop();
  return impl.exit_code;
}

}  // namespace pelko::host
