// Global shortcuts through the desktop's GlobalShortcuts portal, for Wayland sessions.
//
// The portal binds a whole set per session and has no call that unbinds: a round's
// registrations are collected and handed over in finish_binding(), and only when the
// set differs from the one the desktop holds already (validate's trial round binds
// back the same set, and costs no call). The session is created with the first set,
// which also goes into CreateSession's options: some desktops register shortcuts only
// from there. Requests answer through a Response signal; we wait for it on a private
// main context so that no command or key press is dispatched in between, as with the
// X11 backend's synchronous grabs.
//
// The bus connection is our own: the portal ends the session with it, and a bus that
// goes away ends nothing else of the program.
#include <gio/gio.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "base/log.h"
#include "features/hotkeys/shortcut.h"

namespace pelko::hotkeys {
namespace {

constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
// A binding may put a dialog in front of the user, who takes a while to answer.
constexpr auto kResponseWait = std::chrono::seconds(90);
constexpr int kCallTimeoutMs = 25000;

std::string take_error(GError* error) {
  if (error) g_dbus_error_strip_remote_error(error);
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// One portal request: its Response, waited for on a private context.
struct Response {
  bool answered = false;
  guint32 code = 2;
  GVariant* results = nullptr;  // owned
  ~Response() {
    if (results) g_variant_unref(results);
  }
};

class PortalShortcutFacility final : public ShortcutFacility {
 public:
  explicit PortalShortcutFacility(GDBusConnection* connection) : conn_(connection) {
    const char* unique = g_dbus_connection_get_unique_name(conn_);
    sender_ = unique ? unique + 1 : "";
    std::replace(sender_.begin(), sender_.end(), '.', '_');
    // On the default context: key presses are dispatched by the main loop.
    auto subscribe = [this](const char* member, GDBusSignalCallback callback) {
      return g_dbus_connection_signal_subscribe(conn_, kBusName, kInterface, member, kObjectPath, nullptr,
                                                G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr);
    };
    activated_ = subscribe("Activated", &PortalShortcutFacility::on_activated);
    deactivated_ = subscribe("Deactivated", &PortalShortcutFacility::on_deactivated);
    changed_ = subscribe("ShortcutsChanged", &PortalShortcutFacility::on_changed);
  }

  ~PortalShortcutFacility() override {
    for (guint id : {activated_, deactivated_, changed_}) g_dbus_connection_signal_unsubscribe(conn_, id);
    if (!session_.empty())
      g_dbus_connection_call(conn_, kBusName, session_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                             nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }

  std::optional<std::string> unavailable() const override {
    if (lost_) return std::string("the connection to the session bus was lost");
    return std::nullopt;
  }

  std::expected<void, std::string> unregister_all() override {
    staged_.clear();
    return {};
  }

  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut, ShortcutCallback callback) override {
    auto trigger = portal_trigger(shortcut);
    std::string id = "shortcut-" + (trigger ? *trigger : std::to_string(shortcut.key));
    return register_action({id, id}, shortcut, std::move(callback));
  }

  std::expected<void, std::string> register_action(const ShortcutAction& action, const Shortcut& shortcut,
                                                   ShortcutCallback callback) override {
    if (auto why = unavailable()) return std::unexpected(*why);
    auto trigger = portal_trigger(shortcut);
    if (!trigger) return std::unexpected(std::string("the desktop's shortcut portal has no name for that key"));
    for (const auto& e : staged_)
      if (e.shortcut == shortcut)
        return std::unexpected(std::string("this program has already registered that combination"));
    // A trial: whether the desktop would take it is known only by binding it.
    if (!callback) return {};
    staged_.push_back({action, shortcut, *trigger, std::move(callback)});
    return {};
  }

  std::expected<void, std::string> unregister(const Shortcut& shortcut) override {
    auto it = std::find_if(staged_.begin(), staged_.end(), [&](const Entry& e) { return e.shortcut == shortcut; });
    if (it == staged_.end()) return std::unexpected(std::string("that combination is not registered"));
    staged_.erase(it);
    return {};
  }

  std::vector<Refusal> finish_binding() override {
    std::vector<Refusal> refusals;
    if (staged_.empty() || lost_) return refusals;
    std::vector<std::pair<std::string, std::string>> wanted;
    for (const auto& e : staged_) wanted.emplace_back(e.action.id, e.trigger);
    if (wanted != sent_) {
      if (auto failed = bind_set(); !failed) {
        for (const auto& e : staged_) refusals.push_back({e.shortcut, failed.error()});
        staged_.clear();
        return refusals;
      }
      sent_ = std::move(wanted);
    }
    for (auto it = staged_.begin(); it != staged_.end();) {
      auto bound = triggers_.find(it->action.id);
      if (bound == triggers_.end()) {
        refusals.push_back({it->shortcut, "the desktop did not bind it"});
        it = staged_.erase(it);
      } else {
        ++it;
      }
    }
    return refusals;
  }

  std::optional<std::string> desktop_trigger(const Shortcut& shortcut) const override {
    for (const auto& e : staged_) {
      if (!(e.shortcut == shortcut)) continue;
      auto bound = triggers_.find(e.action.id);
      if (bound != triggers_.end() && !bound->second.empty()) return bound->second;
    }
    return std::nullopt;
  }

  std::string activation_token() const override { return activation_token_; }

 private:
  struct Entry {
    ShortcutAction action;
    Shortcut shortcut;
    std::string trigger;
    ShortcutCallback callback;
  };

  // a(sa{sv}) of the staged set, as both CreateSession and BindShortcuts take it.
  GVariant* staged_shortcuts() const {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& e : staged_) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(e.action.description.c_str()));
      g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(e.trigger.c_str()));
      g_variant_builder_add(&list, "(s@a{sv})", e.action.id.c_str(), g_variant_builder_end(&props));
    }
    return g_variant_builder_end(&list);
  }

  std::expected<void, std::string> bind_set() {
    if (session_.empty()) {
      if (auto created = create_session(); !created) return created;
    }
    std::string token = next_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    GVariant* args = g_variant_new("(o@a(sa{sv})s@a{sv})", session_.c_str(), staged_shortcuts(), "",
                                   g_variant_builder_end(&options));
    Response r;
    if (auto asked = request("BindShortcuts", args, token, r); !asked) return asked;
    if (r.code == 1) return std::unexpected(std::string("the desktop's user declined the shortcuts"));
    if (r.code != 0) return std::unexpected(std::string("the desktop refused the shortcuts"));
    read_triggers(r.results);
    return {};
  }

  std::expected<void, std::string> create_session() {
    std::string token = next_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    // Stable across runs, so that a desktop that remembers sessions finds ours again.
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string("pelko_clips"));
    g_variant_builder_add(&options, "{sv}", "shortcuts", staged_shortcuts());
    Response r;
    if (auto asked = request("CreateSession", g_variant_new("(@a{sv})", g_variant_builder_end(&options)), token, r);
        !asked)
      return asked;
    // A text by the interface's word; an object path from some portals.
    GVariant* handle =
        r.code == 0 && r.results ? g_variant_lookup_value(r.results, "session_handle", nullptr) : nullptr;
    if (handle && (g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) ||
                   g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH)))
      session_ = g_variant_get_string(handle, nullptr);
    if (handle) g_variant_unref(handle);
    if (session_.empty()) return std::unexpected(std::string("the desktop's shortcut portal did not open a session"));
    return {};
  }

  std::string next_token() { return "pelko_clips_" + std::to_string(++requests_); }

  // Calls `method` and waits for the Response of its request. `args` is floating.
  std::expected<void, std::string> request(const char* method, GVariant* args, const std::string& token,
                                           Response& response) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    // Subscribed before the call: its match rule reaches the bus ahead of the call, so
    // an answer sent before the call's reply is not lost.
    std::string path = std::string(kObjectPath) + "/request/" + sender_ + "/" + token;
    auto subscribe = [&](const std::string& on) {
      return g_dbus_connection_signal_subscribe(conn_, kBusName, kRequestInterface, "Response", on.c_str(), nullptr,
                                                G_DBUS_SIGNAL_FLAGS_NONE, &PortalShortcutFacility::on_response,
                                                &response, nullptr);
    };
    std::vector<guint> subscriptions{subscribe(path)};
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(conn_, kBusName, kObjectPath, kInterface, method, args, G_VARIANT_TYPE("(o)"),
                                    G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    std::expected<void, std::string> result;
    if (!reply) {
      if (g_dbus_connection_is_closed(conn_)) lost_ = true;
      result =
          std::unexpected("the desktop's shortcut portal refused " + std::string(method) + ": " + take_error(error));
    } else {
      const gchar* handle = nullptr;
      g_variant_get(reply, "(&o)", &handle);
      // An older portal chooses the path itself.
      if (path != handle) subscriptions.push_back(subscribe(handle));
      g_variant_unref(reply);
      auto give_up = std::chrono::steady_clock::now() + kResponseWait;
      // Wakes the wait each second to look at the clock and the connection.
      GSource* tick = g_timeout_source_new_seconds(1);
      g_source_set_callback(
          tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
      g_source_attach(tick, context);
      while (!response.answered && !g_dbus_connection_is_closed(conn_) && std::chrono::steady_clock::now() < give_up)
        g_main_context_iteration(context, TRUE);
      g_source_destroy(tick);
      g_source_unref(tick);
      if (!response.answered) {
        if (g_dbus_connection_is_closed(conn_)) lost_ = true;
        result = std::unexpected(std::string("the desktop's shortcut portal did not answer"));
      }
    }
    for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(conn_, id);
    g_main_context_pop_thread_default(context);
    // Drops what the unsubscriptions left queued there.
    while (g_main_context_iteration(context, FALSE)) {}
    g_main_context_unref(context);
    return result;
  }

  static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                          gpointer data) {
    auto* r = static_cast<Response*>(data);
    if (r->answered) return;
    r->answered = true;
    g_variant_get(params, "(u@a{sv})", &r->code, &r->results);
  }

  // The shortcuts the desktop reports as bound: id → its description of the trigger.
  void read_triggers(GVariant* results) {
    triggers_.clear();
    GVariant* list = results ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")) : nullptr;
    if (!list) return;
    read_shortcut_list(list);
    g_variant_unref(list);
  }

  void read_shortcut_list(GVariant* list) {
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
      const gchar* trigger = "";
      g_variant_lookup(props, "trigger_description", "&s", &trigger);
      triggers_[id] = trigger;
      g_variant_unref(props);
    }
  }

  bool ours(GVariant* params) const {
    const gchar* session = nullptr;
    g_variant_get_child(params, 0, "&o", &session);
    return !session_.empty() && session_ == session;
  }

  void key(GVariant* params, KeyState state) {
    if (!ours(params)) return;
    const gchar* id = nullptr;
    GVariant* options = nullptr;
    guint64 timestamp = 0;
    g_variant_get(params, "(&o&st@a{sv})", nullptr, &id, &timestamp, &options);
    const gchar* token = "";
    g_variant_lookup(options, "activation_token", "&s", &token);
    std::string action = id;
    std::string activation = token;
    g_variant_unref(options);
    auto it = std::find_if(staged_.begin(), staged_.end(), [&](const Entry& e) { return e.action.id == action; });
    if (it == staged_.end() || !it->callback) return;
    // The callback may bind again, which replaces staged_; it runs on copies.
    ShortcutCallback callback = it->callback;
    Shortcut shortcut = it->shortcut;
    activation_token_ = activation;
    callback(shortcut, state);
    activation_token_.clear();
  }

  static void on_activated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                           gpointer self) {
    static_cast<PortalShortcutFacility*>(self)->key(params, KeyState::Pressed);
  }
  static void on_deactivated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                             gpointer self) {
    static_cast<PortalShortcutFacility*>(self)->key(params, KeyState::Released);
  }
  static void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                         gpointer data) {
    auto* self = static_cast<PortalShortcutFacility*>(data);
    if (!self->ours(params)) return;
    GVariant* list = g_variant_get_child_value(params, 1);
    self->triggers_.clear();
    self->read_shortcut_list(list);
    g_variant_unref(list);
    log::debug(log::kHotkeysTarget, "the desktop changed the global shortcuts");
  }

  GDBusConnection* conn_;
  std::string sender_;
  std::string session_;
  guint activated_ = 0, deactivated_ = 0, changed_ = 0;
  unsigned requests_ = 0;
  bool lost_ = false;
  std::vector<Entry> staged_;
  std::vector<std::pair<std::string, std::string>> sent_;
  std::map<std::string, std::string> triggers_;
  std::string activation_token_;
};

}  // namespace

std::optional<std::string> portal_trigger(const Shortcut& shortcut) {
  char name[64];
  if (xkb_keysym_get_name(shortcut.key, name, sizeof name) <= 0) return std::nullopt;
  // A keysym without a name prints as its number, which no desktop reads as a key.
  if (name[0] == '0' && name[1] == 'x') return std::nullopt;
  std::string out;
  if (shortcut.modifiers & kControl) out += "CTRL+";
  if (shortcut.modifiers & kAlt) out += "ALT+";
  if (shortcut.modifiers & kShift) out += "SHIFT+";
  if (shortcut.modifiers & kSuper) out += "LOGO+";
  return out + name;
}

std::unique_ptr<ShortcutFacility> make_portal_shortcut_facility(std::string& why_not) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    why_not = "there is no session bus (" + take_error(error) + ")";
    return nullptr;
  }
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!conn) {
    why_not = "the session bus cannot be reached (" + take_error(error) + ")";
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  // The portal answers for the interfaces its desktop implements; this starts it
  // when the bus can.
  GVariant* version = g_dbus_connection_call_sync(conn, kBusName, kObjectPath, "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", kInterface, "version"), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!version) {
    why_not = "the session bus offers no GlobalShortcuts portal (" + take_error(error) + ")";
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    return nullptr;
  }
  g_variant_unref(version);
  return std::make_unique<PortalShortcutFacility>(conn);
}

}  // namespace pelko::hotkeys
