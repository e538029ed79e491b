// The framework facilities the page may call through the bridge ("plugin:…").
// A call is served only when its name is both implemented here and granted by
// the configuration; the bridge has already checked the page's origin.
#include "host/gtk_internal.h"
#include "base/fs.h"
#include "base/json_read.h"
#include "base/log.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

#include <map>

namespace pelko::host {

namespace {

using json::Json;
using Facility = void (*)(Application::Impl&, const Json&, ReplyPtr);

// Checked reads of a facility's arguments. A missing or null key reads as its
// default; the first value of another type becomes the call's refusal
// "invalid args `{key}` for command `{name}`: invalid type: …".
class ArgReader {
 public:
  // Both are kept by reference: they must outlive the reader, and the reply must not be moved away
  // before refused() has been asked.
  ArgReader(const Json& args, const ReplyPtr& reply) : args_(args), reply_(reply) {}

  // After a failed read the fallback is returned and reading goes on, so a facility reads all its
  // arguments, asks refused() once, and only then acts on the values.
  std::string text(const char* key) { return read<std::string>(args_, key, "a string", &Json::is_string, {}); }
  bool flag(const char* key) { return read<bool>(args_, key, "a boolean", &Json::is_boolean, false); }
  // A number with a fraction, such as 1.5, is refused and not rounded.
  std::int64_t integer(const char* key) {
    return read<std::int64_t>(args_, key, "an integer", &Json::is_number_integer, 0);
  }
  // Reads a list of {name, extensions} objects. A missing list, name or extension list is accepted
  // as empty. The first wrong type ends the read; the filters gathered so far are returned, but
  // the caller drops them when refused() answers true.
  std::vector<host_api::DialogFilter> filters() {
    std::vector<host_api::DialogFilter> out;
    const Json* list = find(args_, "filters");
    if (!list) return out;
    // The comma operator records the refusal and then yields `out`, which keeps each failing case
    // on one line.
    if (!list->is_array()) return refuse("filters", *list, "an array"), out;
    for (const auto& f : *list) {
      if (!f.is_object()) return refuse("filters", f, "an object"), out;
      host_api::DialogFilter filter{read<std::string>(f, "name", "a string", &Json::is_string, {}), {}};
      if (const Json* exts = find(f, "extensions")) {
        if (!exts->is_array()) return refuse("extensions", *exts, "an array"), out;
        for (const auto& e : *exts) {
          if (!e.is_string()) return refuse("extensions", e, "a string"), out;
          filter.extensions.push_back(e.get<std::string>());
        }
      }
      out.push_back(std::move(filter));
    }
    return out;
  }
  // The raw value; null when missing.
  Json value(const char* key) {
    const Json* v = find(args_, key);
    return v ? *v : Json(nullptr);
  }
  // Sends the refusal when a read failed; true then.
  bool refused() {
    // On true the call has had its answer and the facility must return without sending another. On
    // false the answer is still owed.
    if (!refusal_) return false;
    reply_->send(false, *refusal_);
    return true;
  }

 private:
  // Arguments that are no object, such as null or an array, behave as an object without keys, so
  // each key reads as its default.
  static const Json* find(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
  }
  template <typename T>
  T read(const Json& object, const char* key, std::string_view expected, bool (Json::*is)() const noexcept,
         T fallback) {
    const Json* v = find(object, key);
    if (!v) return fallback;
    // The type is tested before get(), which would otherwise throw or convert. The predicate is
    // passed in because the accepted JSON type is narrower than what get() can convert.
    if (!((*v).*is)()) return refuse(key, *v, expected), fallback;
    return v->get<T>();
  }
  void refuse(std::string_view key, const Json& found, std::string_view expected) {
    // The first failure in reading order is kept, whatever the order in the JSON. For
    // message_dialog given {"title": 2, "kind": 1} the error names `kind`, which is read first.
    if (!refusal_)
      refusal_ = fmt::format("invalid args `{}` for command `{}`: {}", key, reply_->name(),
                             json::invalid_type(found, expected));
  }

  const Json& args_;
  const ReplyPtr& reply_;
  std::optional<std::string> refusal_;
};

// A window that is not realized yet has no GdkWindow. The empty state then makes the state queries
// answer false.
GdkWindowState window_state(Application::Impl& impl) {
  GdkWindow* w = impl.window ? gtk_widget_get_window(GTK_WIDGET(impl.window)) : nullptr;
  return w ? gdk_window_get_state(w) : GdkWindowState{};
}

// Runs a window operation that answers null.
template <void (*Op)(GtkWindow*)>
void window_op(Application::Impl& impl, const Json&, ReplyPtr reply) {
  // The answer is sent even without a window, as the page's promise would stay pending otherwise.
  if (impl.window) Op(impl.window);
  reply->send_json(nullptr);
}

// The flag is a template argument, so each query is a plain function that fits the Facility
// pointer. GDK reports several states at once, hence the mask: a maximized window with the focus
// answers true to both queries.
template <GdkWindowState Flag>
void window_state_query(Application::Impl& impl, const Json&, ReplyPtr reply) {
  reply->send_json((window_state(impl) & Flag) != 0);
}

void toggle_maximize(GtkWindow* w) {
  // Maximizing is a request to the window manager, which carries it out later; a state query sent
  // right after may still see the old state.
  if (gtk_window_is_maximized(w))
    gtk_window_unmaximize(w);
  else
    gtk_window_maximize(w);
}

// The page calls this from a mousedown on its title bar; the pointer's position
// and the current event time stand in for the press the page saw. A seat without a
// pointer (a Wayland desktop with no input devices) has nothing to drag with.
void start_dragging(GtkWindow* w) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  gint x = 0, y = 0;
  // These are root window coordinates, which is what the move drag expects. The 1 passed below is
  // the primary mouse button.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(w, 1, x, y, gtk_get_current_event_time());
}

void size_reply(ReplyPtr reply, int w, int h) { reply->send_json(Json{{"width", w}, {"height", h}}); }
void position_reply(ReplyPtr reply, int x, int y) { reply->send_json(Json{{"x", x}, {"y", y}}); }

// A failed start, worded as the toolkit words it.
std::string start_failure(const std::vector<std::string>& args, int error) {
  // An empty list is named by empty quotes, as args[0] must not be read then. `error` is an errno
  // value.
  return fmt::format("Failed to execute child process “{}” ({})", args.empty() ? "" : args[0], g_strerror(error));
}

// Starts the program without waiting; the reply is null, or `failure` with the reason.
void start_program(Application::Impl& impl, const std::vector<std::string>& args, const ReplyPtr& reply,
                   std::string_view failure) {
  // Success means only that the program was started; how it ends is not reported. A failure reads,
  // for example, "could not open the URL: Failed to execute child process “xdg-open” (No such file
  // or directory)".
  auto started = impl.opener.start(args);
  if (!started) return reply->send(false, fmt::format("{}: {}", failure, start_failure(args, started.error())));
  reply->send_json(nullptr);
}

void open_url(Application::Impl& impl, const Json& args, ReplyPtr reply) {
  ArgReader in(args, reply);
  auto url = in.text("url");
  if (in.refused()) return;
  // Gives null when the text has no scheme, so a bare path such as "/v/a" ends up with an empty
  // one and is refused below.
  gchar* scheme = g_uri_parse_scheme(url.c_str());
  gchar* lowered = scheme ? g_ascii_strdown(scheme, -1) : nullptr;
  std::string s = lowered ? lowered : "";
  g_free(lowered);
  g_free(scheme);
  if (s != "mailto" && s != "tel" && s != "http" && s != "https")
    return reply->send(false, "only mailto:, tel:, http: and https: addresses can be opened");
  start_program(impl, {"xdg-open", url}, reply, "could not open the URL");
}

// The file manager's ShowItems selects the file; without one, its folder is opened.
void reveal_item(Application::Impl& impl, const Json& args, ReplyPtr reply) {
  ArgReader in(args, reply);
  std::filesystem::path path = in.text("path");
  if (in.refused()) return;
  std::error_code ec;
  // A relative path would be looked up from the host's working directory, which the page does not
  // know, so it counts as missing. So does a path whose lookup fails with an error.
  if (!path.is_absolute() || !std::filesystem::exists(path, ec))
    return reply->send(false, fmt::format("no such file: {}", fs::display_path(path)));
  // Answered on the main loop; the loop is not held while the bus is reached.
  clips::DesktopOpener::show_items(path, [&impl, reply, folder = path.parent_path().string()](clips::ShowItems shown) {
    // Each outcome sends exactly one answer. A silent bus is reported as it is; only a missing
    // file manager leads to the folder being opened, for "/v/clips/a.mp4" the folder "/v/clips"
    // with nothing selected.
    switch (shown) {
      case clips::ShowItems::Shown: return reply->send_json(nullptr);
      case clips::ShowItems::BusSilent:
        return reply->send(false, "could not reveal the file: the session bus did not answer");
      case clips::ShowItems::NoFileManager:
        return start_program(impl, {"xdg-open", folder}, reply, "could not reveal the file");
    }
  });
}

void message_dialog(Application::Impl& impl, const Json& args, ReplyPtr reply) {
  ArgReader in(args, reply);
  auto kind = in.text("kind"), buttons = in.text("buttons"), message = in.text("message"), title = in.text("title");
  if (in.refused()) return;
  // A missing or unknown kind falls through to the information style, and unknown buttons to a
  // single OK, so neither is an error.
  GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                        : kind == "warning" ? GTK_MESSAGE_WARNING
                                            : GTK_MESSAGE_INFO;
  GtkButtonsType set = buttons == "ok_cancel" ? GTK_BUTTONS_OK_CANCEL
                       : buttons == "yes_no"  ? GTK_BUTTONS_YES_NO
                                              : GTK_BUTTONS_OK;
  // The message goes in as an argument of "%s": GTK takes a printf format here, and a percent sign
  // in the page's text would otherwise be read as a directive.
  GtkWidget* dialog = gtk_message_dialog_new(
      impl.window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, set, "%s",
      message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // The function returns while the dialog is still open, so the reply moves to the heap for the C
  // callback, which deletes it. From here on neither `reply` nor the reader may be used.
  auto* held = new ReplyPtr(std::move(reply));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     // Closing the dialog by Escape or the window manager also arrives here, with
                     // another response code, and answers false.
                     auto* r = static_cast<ReplyPtr*>(data);
                     (*r)->send_json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                     delete r;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   held);
  gtk_widget_show_all(dialog);
}

// Turns the three outcomes into replies: an error rejects the call, a path answers its text, and a
// cancelled dialog answers null. It runs on the main thread and so shows the chooser directly,
// where GtkDialogs::wait_for() would refuse to wait.
void chooser(Application::Impl& impl, ChooserSpec spec, ReplyPtr reply) {
  show_file_chooser(impl, std::move(spec), [reply](ChooserResult r) {
    if (!r) return reply->send(false, r.error());
    reply->send_json(*r ? Json(fs::display_path(**r)) : Json(nullptr));
  });
}

void open_dialog(Application::Impl& impl, const Json& args, ReplyPtr reply) {
  ArgReader in(args, reply);
  bool directory = in.flag("directory");
  auto title = in.text("title");
  auto filters = in.filters();
  if (in.refused()) return;
  chooser(
      impl,
      {directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, title, {}, std::move(filters)},
      reply);
}

void save_dialog(Application::Impl& impl, const Json& args, ReplyPtr reply) {
  ArgReader in(args, reply);
  // Only the last component is used: "/v/a/clip.mp4" suggests "clip.mp4", and the folder is not
  // preselected. "/v/a/" has an empty file name, so nothing is suggested.
  auto suggested = std::filesystem::path(in.text("defaultPath")).filename().string();
  auto title = in.text("title");
  auto filters = in.filters();
  if (in.refused()) return;
  chooser(impl, {GTK_FILE_CHOOSER_ACTION_SAVE, title, suggested, std::move(filters)}, reply);
}

void process_exit(Application::Impl& impl, const Json& args, ReplyPtr reply) {
  ArgReader in(args, reply);
  auto code = in.integer("code");
  if (in.refused()) return;
  // The answer goes out before quit(), since the page may not be there to receive it afterwards. A
  // missing code reads as 0.
  reply->send_json(nullptr);
  impl.quit(static_cast<int>(code));
}

// Started by the path the program had at start: after an update replaced the file,
// /proc/self/exe names the deleted one.
void process_restart(Application::Impl& impl, const Json&, ReplyPtr reply) {
  std::vector<std::string> args = impl.argv;
  // Makes sure there is a first element, which at(0) needs. The other arguments are passed on
  // unchanged, so the new process starts with the same options.
  if (args.empty()) args.emplace_back();
  if (!impl.executable.empty()) args.at(0) = impl.executable.string();
  // The page's allocator settings are not for the program itself.
  if (impl.page_allocator_tunables) g_unsetenv("GLIBC_TUNABLES");
  auto started = impl.opener.start(args);
  // The running program goes on when the new one could not be started; quit() is reached only
  // after a successful start.
  if (!started) return reply->send(false, "could not restart: " + start_failure(args, started.error()));
  reply->send_json(nullptr);
  impl.quit(0);
}

void emit_event(Application::Impl& impl, const Json& args, ReplyPtr reply) {
  ArgReader in(args, reply);
  auto name = in.text("event");
  // Any JSON value may be the payload, so this read cannot fail. A missing one is broadcast as
  // null.
  auto payload = in.value("payload");
  if (in.refused()) return;
  auto sent = impl.events.emit(name, payload);
  if (!sent) return reply->send(false, sent.error());
  reply->send_json(nullptr);
}

// While a hotkey field of the page listens, the window holds the keyboard: the global
// shortcuts' passive grabs do not fire while another grab is active, so the combination
// reaches the field instead of running the action it is bound to. Answers whether the
// window holds the keyboard now.
void grab_keyboard(Application::Impl& impl, const Json& args, ReplyPtr reply) {
  ArgReader in(args, reply);
  bool grab = in.flag("grab");
  if (in.refused()) return;
  // A missing flag reads as false and therefore releases. The answer is false whether or not the
  // keyboard was held.
  if (!grab) {
    release_keyboard(impl);
    return reply->send_json(false);
  }
  GdkWindow* w = impl.window ? gtk_widget_get_window(GTK_WIDGET(impl.window)) : nullptr;
  // A window that already holds the keyboard is not grabbed again, so one release is always
  // enough. A window that is not on screen cannot take a grab and leaves the answer false.
  if (!impl.keyboard_grabbed && w && gdk_window_is_viewable(w)) {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(w));
    // The flag is set only when the grab succeeded. A refusal, for example because another program
    // holds the keyboard, reaches the page as false and not as an error.
    impl.keyboard_grabbed = gdk_seat_grab(seat, w, GDK_SEAT_CAPABILITY_KEYBOARD, FALSE, nullptr, nullptr, nullptr,
                                          nullptr) == GDK_GRAB_SUCCESS;
  }
  reply->send_json(impl.keyboard_grabbed);
}

void toggle_devtools(Application::Impl& impl, const Json&, ReplyPtr reply) {
  thread::assert_main_thread();
  if (impl.view) {
    // WebKit shows its inspector only for a view with the developer extras on. They stay on after
    // the inspector is closed.
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(impl.view), TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(impl.view);
    // The inspector counts as open both when docked in the window and when it has a window of its
    // own; the second test covers the latter.
    if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector))
      webkit_web_inspector_close(inspector);
    else
      webkit_web_inspector_show(inspector);
  }
  reply->send_json(nullptr);
}

// Built on first use and not changed afterwards. The keys are views of string literals, which live
// as long as the program. Each function must send one reply, at once or later from a callback.
const std::map<std::string_view, Facility>& facilities() {
  static const std::map<std::string_view, Facility> table = {
      {"plugin:app|version", [](Application::Impl& i, const Json&, ReplyPtr r) { r->send_json(i.config.version); }},
      {"plugin:app|name", [](Application::Impl& i, const Json&, ReplyPtr r) { r->send_json(i.config.product_name); }},
      {"plugin:app|identifier",
       [](Application::Impl& i, const Json&, ReplyPtr r) { r->send_json(i.config.identifier); }},
      {"plugin:app|framework_version",
       [](Application::Impl&, const Json&, ReplyPtr r) {
         // The functions report the library loaded at run time, which may be newer than the
         // headers the program was built with.
         r->send_json(fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                  webkit_get_micro_version()));
       }},
      {"plugin:window|close", window_op<gtk_window_close>},
      {"plugin:window|minimize", window_op<gtk_window_iconify>},
      {"plugin:window|maximize", window_op<gtk_window_maximize>},
      {"plugin:window|unmaximize", window_op<gtk_window_unmaximize>},
      {"plugin:window|toggle_maximize", window_op<toggle_maximize>},
      {"plugin:window|start_dragging", window_op<start_dragging>},
      {"plugin:window|grab_keyboard", grab_keyboard},
      {"plugin:window|is_maximized", window_state_query<GDK_WINDOW_STATE_MAXIMIZED>},
      {"plugin:window|is_minimized", window_state_query<GDK_WINDOW_STATE_ICONIFIED>},
      {"plugin:window|is_fullscreen", window_state_query<GDK_WINDOW_STATE_FULLSCREEN>},
      {"plugin:window|is_focused", window_state_query<GDK_WINDOW_STATE_FOCUSED>},
      {"plugin:window|is_visible",
       [](Application::Impl& i, const Json&, ReplyPtr r) {
         // The && makes the value a bool, so the page gets a JSON boolean and, without a window,
         // false.
         r->send_json(i.window && gtk_widget_get_visible(GTK_WIDGET(i.window)));
       }},
      {"plugin:window|is_decorated", [](Application::Impl& i, const Json&,
                                        ReplyPtr r) { r->send_json(i.window && gtk_window_get_decorated(i.window)); }},
      {"plugin:window|is_resizable", [](Application::Impl& i, const Json&,
                                        ReplyPtr r) { r->send_json(i.window && gtk_window_get_resizable(i.window)); }},
      {"plugin:window|title",
       [](Application::Impl& i, const Json&, ReplyPtr r) { r->send_json(i.config.window.title); }},
      {"plugin:window|theme", [](Application::Impl&, const Json&, ReplyPtr r) { r->send_json("dark"); }},
      {"plugin:window|scale_factor",
       [](Application::Impl& i, const Json&, ReplyPtr r) {
         // Without a window the answer is 1, which leaves sizes multiplied by it unchanged.
         r->send_json(i.window ? gtk_widget_get_scale_factor(GTK_WIDGET(i.window)) : 1);
       }},
      {"plugin:window|inner_size",
       [](Application::Impl& i, const Json&, ReplyPtr r) {
         // The inner size is the web view's own area, in GTK's logical pixels; device pixels are
         // these times the scale factor.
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
         // Needs a realized window; before that the position stays 0, 0. Wayland does not tell a
         // program where its windows are, so the value is meaningful on X11 only.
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

void release_keyboard(Application::Impl& impl) {
  thread::assert_main_thread();
  // Makes a repeated call harmless, and leaves alone a seat grab that this flag does not stand
  // for, such as that of an open menu.
  if (!impl.keyboard_grabbed) return;
  impl.keyboard_grabbed = false;
  if (GdkDisplay* display = gdk_display_get_default()) gdk_seat_ungrab(gdk_display_get_default_seat(display));
}

// Lists what is implemented, granted or not, in the sorted order of the map.
std::vector<std::string> facility_names() {
  std::vector<std::string> out;
  for (const auto& [name, _] : facilities()) out.emplace_back(name);
  return out;
}

void serve_facility(Application::Impl& impl, const std::string& name, const Json& args, ReplyPtr reply) {
  thread::assert_main_thread();
  auto it = facilities().find(name);
  // An unknown name and one that is not granted get the same text, so the page cannot tell the two
  // apart.
  if (it == facilities().end() || !impl.granted(name))
    return reply->send(false, fmt::format("{} is not allowed", name));
  // The reply is handed over here: from now on the facility alone is responsible for answering.
  it->second(impl, args, std::move(reply));
}

}  // namespace pelko::host
