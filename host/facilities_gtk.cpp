// The framework facilities the page may call through the bridge ("plugin:…").
// A call is served only when its name is both implemented here and granted by
// the configuration; the bridge has already checked the page's origin.
#include "host/gtk_internal.h"
#include "base/fs.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

#include <map>

namespace pelko::host {

namespace {

using json::Json;
using Facility = void (*)(Application::Impl&, const Json&, ReplyPtr);

std::string text_arg(const Json& args, const char* key) {
  auto it = args.is_object() ? args.find(key) : args.end();
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

GdkWindowState window_state(Application::Impl& impl) {
  GdkWindow* w = impl.window ? gtk_widget_get_window(GTK_WIDGET(impl.window)) : nullptr;
  return w ? gdk_window_get_state(w) : GdkWindowState{};
}

// Runs a window operation that answers null.
template <void (*Op)(GtkWindow*)>
void window_op(Application::Impl& impl, const Json&, ReplyPtr reply) {
  if (impl.window) Op(impl.window);
  reply->send_json(nullptr);
}

template <GdkWindowState Flag>
void window_state_query(Application::Impl& impl, const Json&, ReplyPtr reply) {
  reply->send_json((window_state(impl) & Flag) != 0);
}

void toggle_maximize(GtkWindow* w) {
  if (gtk_window_is_maximized(w))
    gtk_window_unmaximize(w);
  else
    gtk_window_maximize(w);
}

// The page calls this from a mousedown on its title bar; the pointer's position
// and the current event time stand in for the press the page saw.
void start_dragging(GtkWindow* w) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(w, 1, x, y, gtk_get_current_event_time());
}

void size_reply(ReplyPtr reply, int w, int h) { reply->send_json(Json{{"width", w}, {"height", h}}); }
void position_reply(ReplyPtr reply, int x, int y) { reply->send_json(Json{{"x", x}, {"y", y}}); }

void spawn_detached(const std::vector<std::string>& args, ReplyPtr reply, std::string_view failure) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
    reply->send(false, fmt::format("{}: {}", failure, error->message));
    g_error_free(error);
    return;
  }
  reply->send_json(nullptr);
}

void open_url(Application::Impl&, const Json& args, ReplyPtr reply) {
  auto url = text_arg(args, "url");
  gchar* scheme = g_uri_parse_scheme(url.c_str());
  gchar* lowered = scheme ? g_ascii_strdown(scheme, -1) : nullptr;
  std::string s = lowered ? lowered : "";
  g_free(lowered);
  g_free(scheme);
  if (s != "mailto" && s != "tel" && s != "http" && s != "https")
    return reply->send(false, "only mailto:, tel:, http: and https: addresses can be opened");
  spawn_detached({"xdg-open", url}, reply, "could not open the URL");
}

void reveal_item(Application::Impl&, const Json& args, ReplyPtr reply) {
  std::filesystem::path path = text_arg(args, "path");
  std::error_code ec;
  if (!path.is_absolute() || !std::filesystem::exists(path, ec))
    return reply->send(false, fmt::format("no such file: {}", fs::display_path(path)));
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri ? uri : "");
  g_free(uri);
  struct Call {
    ReplyPtr reply;
    std::string folder;
  };
  auto* call = new Call{reply, path.parent_path().string()};
  // The file manager's ShowItems selects the file; without one, open its folder.
  g_dbus_connection_call(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr), "org.freedesktop.FileManager1",
      "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Call*>(data);
        GVariant* out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (out) {
          g_variant_unref(out);
          c->reply->send_json(nullptr);
        } else {
          spawn_detached({"xdg-open", c->folder}, c->reply, "could not reveal the file");
        }
        g_object_unref(source);
        delete c;
      },
      call);
}

void message_dialog(Application::Impl& impl, const Json& args, ReplyPtr reply) {
  auto kind = text_arg(args, "kind"), buttons = text_arg(args, "buttons");
  GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  GtkButtonsType set = buttons == "ok_cancel" ? GTK_BUTTONS_OK_CANCEL
                       : buttons == "yes_no"  ? GTK_BUTTONS_YES_NO
                                              : GTK_BUTTONS_OK;
  GtkWidget* dialog = gtk_message_dialog_new(impl.window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, set,
                                             "%s", text_arg(args, "message").c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text_arg(args, "title").c_str());
  auto* held = new ReplyPtr(std::move(reply));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* r = static_cast<ReplyPtr*>(data);
                     (*r)->send_json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                     delete r;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   held);
  gtk_widget_show_all(dialog);
}

std::vector<DialogFilter> filters_arg(const Json& args) {
  std::vector<DialogFilter> out;
  auto it = args.is_object() ? args.find("filters") : args.end();
  if (it == args.end() || !it->is_array()) return out;
  for (const auto& f : *it) {
    DialogFilter filter{text_arg(f, "name"), {}};
    if (f.contains("extensions") && f["extensions"].is_array())
      for (const auto& e : f["extensions"])
        if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
    out.push_back(std::move(filter));
  }
  return out;
}

void chooser(Application::Impl& impl, ChooserSpec spec, ReplyPtr reply) {
  show_file_chooser(impl, std::move(spec), [reply](ChooserResult r) {
    if (!r) return reply->send(false, r.error());
    reply->send_json(*r ? Json(fs::display_path(**r)) : Json(nullptr));
  });
}

void open_dialog(Application::Impl& impl, const Json& args, ReplyPtr reply) {
  bool directory = args.is_object() && args.value("directory", false);
  chooser(impl,
          {directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, text_arg(args, "title"),
           {}, filters_arg(args)},
          reply);
}

void save_dialog(Application::Impl& impl, const Json& args, ReplyPtr reply) {
  auto suggested = std::filesystem::path(text_arg(args, "defaultPath")).filename().string();
  chooser(impl, {GTK_FILE_CHOOSER_ACTION_SAVE, text_arg(args, "title"), suggested, filters_arg(args)}, reply);
}

void process_exit(Application::Impl& impl, const Json& args, ReplyPtr reply) {
  int code = args.is_object() && args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
  reply->send_json(nullptr);
  impl.quit(code);
}

void process_restart(Application::Impl& impl, const Json&, ReplyPtr reply) {
  std::vector<std::string> args = impl.argv;
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) args.at(0) = std::string(self, static_cast<std::size_t>(n));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
    reply->send(false, fmt::format("could not restart: {}", error->message));
    g_error_free(error);
    return;
  }
  reply->send_json(nullptr);
  impl.quit(0);
}

void emit_event(Application::Impl& impl, const Json& args, ReplyPtr reply) {
  auto payload = args.is_object() && args.contains("payload") ? args["payload"] : Json(nullptr);
  auto sent = impl.events.emit(text_arg(args, "event"), payload);
  if (!sent) return reply->send(false, sent.error());
  reply->send_json(nullptr);
}

void toggle_devtools(Application::Impl& impl, const Json&, ReplyPtr reply) {
  if (impl.view) {
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(impl.view), TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(impl.view);
    if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector))
      webkit_web_inspector_close(inspector);
    else
      webkit_web_inspector_show(inspector);
  }
  reply->send_json(nullptr);
}

const std::map<std::string_view, Facility>& facilities() {
  static const std::map<std::string_view, Facility> table = {
      {"plugin:app|version", [](Application::Impl& i, const Json&, ReplyPtr r) { r->send_json(i.config.version); }},
      {"plugin:app|name", [](Application::Impl& i, const Json&, ReplyPtr r) { r->send_json(i.config.product_name); }},
      {"plugin:app|identifier", [](Application::Impl& i, const Json&, ReplyPtr r) { r->send_json(i.config.identifier); }},
      {"plugin:app|framework_version",
       [](Application::Impl&, const Json&, ReplyPtr r) {
         r->send_json(fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                  webkit_get_micro_version()));
       }},
      {"plugin:window|close", window_op<gtk_window_close>},
      {"plugin:window|minimize", window_op<gtk_window_iconify>},
      {"plugin:window|maximize", window_op<gtk_window_maximize>},
      {"plugin:window|unmaximize", window_op<gtk_window_unmaximize>},
      {"plugin:window|toggle_maximize", window_op<toggle_maximize>},
      {"plugin:window|start_dragging", window_op<start_dragging>},
      {"plugin:window|is_maximized", window_state_query<GDK_WINDOW_STATE_MAXIMIZED>},
      {"plugin:window|is_minimized", window_state_query<GDK_WINDOW_STATE_ICONIFIED>},
      {"plugin:window|is_fullscreen", window_state_query<GDK_WINDOW_STATE_FULLSCREEN>},
      {"plugin:window|is_focused", window_state_query<GDK_WINDOW_STATE_FOCUSED>},
      {"plugin:window|is_visible",
       [](Application::Impl& i, const Json&, ReplyPtr r) {
         r->send_json(i.window && gtk_widget_get_visible(GTK_WIDGET(i.window)));
       }},
      {"plugin:window|is_decorated",
       [](Application::Impl& i, const Json&, ReplyPtr r) { r->send_json(i.window && gtk_window_get_decorated(i.window)); }},
      {"plugin:window|is_resizable",
       [](Application::Impl& i, const Json&, ReplyPtr r) { r->send_json(i.window && gtk_window_get_resizable(i.window)); }},
      {"plugin:window|title", [](Application::Impl& i, const Json&, ReplyPtr r) { r->send_json(i.config.window.title); }},
      {"plugin:window|theme", [](Application::Impl&, const Json&, ReplyPtr r) { r->send_json("dark"); }},
      {"plugin:window|scale_factor",
       [](Application::Impl& i, const Json&, ReplyPtr r) {
         r->send_json(i.window ? gtk_widget_get_scale_factor(GTK_WIDGET(i.window)) : 1);
       }},
      {"plugin:window|inner_size",
       [](Application::Impl& i, const Json&, ReplyPtr r) {
         GtkWidget* w = i.view ? GTK_WIDGET(i.view) : nullptr;
         size_reply(r, w ? gtk_widget_get_allocated_width(w) : 0, w ? gtk_widget_get_allocated_height(w) : 0);
       }},
      {"plugin:window|outer_size",
       [](Application::Impl& i, const Json&, ReplyPtr r) {
         int w = 0, h = 0;
         if (i.window) gtk_window_get_size(i.window, &w, &h);
         size_reply(r, w, h);
       }},
      {"plugin:window|inner_position",
       [](Application::Impl& i, const Json&, ReplyPtr r) {
         int x = 0, y = 0;
         if (GdkWindow* g = i.window ? gtk_widget_get_window(GTK_WIDGET(i.window)) : nullptr)
           gdk_window_get_origin(g, &x, &y);
         position_reply(r, x, y);
       }},
      {"plugin:window|outer_position",
       [](Application::Impl& i, const Json&, ReplyPtr r) {
         int x = 0, y = 0;
         if (i.window) gtk_window_get_position(i.window, &x, &y);
         position_reply(r, x, y);
       }},
      {"plugin:event|emit", emit_event},
      {"plugin:webview|toggle_devtools", toggle_devtools},
      {"plugin:opener|open_url", open_url},
      {"plugin:opener|reveal_item_in_dir", reveal_item},
      {"plugin:dialog|message", message_dialog},
      {"plugin:dialog|open", open_dialog},
      {"plugin:dialog|save", save_dialog},
      {"plugin:process|exit", process_exit},
      {"plugin:process|restart", process_restart},
      {"plugin:updater|check", updater_check},
      {"plugin:updater|download", updater_download},
      {"plugin:updater|install", updater_install},
      {"plugin:updater|download_and_install", updater_download_and_install},
      {"plugin:autostart|enable", autostart_enable},
      {"plugin:autostart|disable", autostart_disable},
      {"plugin:autostart|is_enabled", autostart_is_enabled},
  };
  return table;
}

}  // namespace

std::vector<std::string> facility_names() {
  std::vector<std::string> out;
  for (const auto& [name, _] : facilities()) out.emplace_back(name);
  return out;
}

void serve_facility(Application::Impl& impl, const std::string& name, const Json& args, ReplyPtr reply) {
  auto it = facilities().find(name);
  if (it == facilities().end() || !impl.granted(name)) return reply->send(false, fmt::format("{} is not allowed", name));
  it->second(impl, args, std::move(reply));
}

}  // namespace pelko::host
