/*
 * Lets a test play the desktop's side of global shortcuts over a real D-Bus connection. Calls come
 * in through on_call, which updates the recorded and bound state and then has answer send the
 * method reply, followed by the Response signal. The test works on the same state from its own
 * thread, so both sides take mutex_ and the getters hand out copies. CreateSession has to come
 * before activate, deactivate or change, because these put session_ into an object-path argument.
 * BindShortcuts fills the bound set that change edits and ListShortcuts reports.
 */
#pragma once
// A stand-in for the desktop's GlobalShortcuts portal, where the real one lives
// (org.freedesktop.portal.Desktop, /org/freedesktop/portal/desktop), on a bus given by
// address. It serves CreateSession, BindShortcuts and ListShortcuts from a thread of
// its own, answers each through the Request's Response signal as the real portal
// does, records what it was asked, and sends Activated, Deactivated and
// ShortcutsChanged on request. By default it binds every shortcut with its preferred
// trigger; `refuse` leaves ids unbound and `bind_response` answers a whole binding
// with another code.
#include <gio/gio.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fakes/bus_service.h"

namespace pelko::fakes {

class ShortcutsPortal {
 public:
  // One shortcut as the client sent it. A property the client left out stays an empty string, so a
  // missing one and an empty one look alike.
  struct Asked {
    std::string id;
    std::string description;
    std::string preferred_trigger;
  };

  explicit ShortcutsPortal(const std::string& address) {
    static const GDBusInterfaceVTable vtable = {on_call, on_get_property, nullptr, {}};
    service_ =
        std::make_unique<BusService>(address, "org.freedesktop.portal.Desktop", kPath, kIntrospection, &vtable, this);
    conn_ = service_->connection();
  }

  bool serving() const { return service_->serving(); }

  // Configuration, before the calls it should affect.
  void refuse(const std::string& id) {
    std::lock_guard lock(mutex_);
    // Read only while a BindShortcuts call is handled, so an id refused after its binding stays
    // bound until the next one.
    refused_.insert(id);
  }
  void bind_response(guint32 code) {
    std::lock_guard lock(mutex_);
    // Stays in force for later bindings too; setting 0 makes them succeed again.
    bind_code_ = code;
  }

  // What was asked.
  std::vector<Asked> created_with() {
    std::lock_guard lock(mutex_);
    return created_;
  }
  // One entry per BindShortcuts call in order of arrival, including calls answered with a non-zero
  // code.
  std::vector<std::vector<Asked>> binds() {
    std::lock_guard lock(mutex_);
    return binds_;
  }
  std::string session() {
    std::lock_guard lock(mutex_);
    return session_;
  }

  // Key presses and desktop changes, as the desktop would send them.
  void activate(const std::string& id, const std::string& activation_token = {}) {
    key("Activated", id, activation_token);
  }
  void deactivate(const std::string& id) { key("Deactivated", id, {}); }
  // The user gave `id` another trigger in the desktop's settings.
  void change(const std::string& id, const std::string& trigger_description) {
    std::lock_guard lock(mutex_);
    // Adds the id when it was not bound, even a refused one, and later ListShortcuts answers show
    // the new trigger.
    bound_[id] = trigger_description;
    // mutex_ is held across the emit because bound_list and session_ both need it. The floating
    // list from bound_list is consumed by g_variant_new, so nothing is unreferenced here.
    g_dbus_connection_emit_signal(conn_, nullptr, kPath, kInterface, "ShortcutsChanged",
                                  g_variant_new("(o@a(sa{sv}))", session_.c_str(), bound_list()), nullptr);
    // Blocks until the signal has been written to the bus, which does not mean that the client has
    // handled it yet.
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }

 private:
  static constexpr const char* kPath = "/org/freedesktop/portal/desktop";
  static constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
  static constexpr const char* kIntrospection =
      "<node><interface name='org.freedesktop.portal.GlobalShortcuts'>"
      "<method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
      "<method name='BindShortcuts'><arg type='o' direction='in'/><arg type='a(sa{sv})' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
      "<method name='ListShortcuts'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
      "<arg type='o' direction='out'/></method>"
      "<signal name='Activated'><arg type='o'/><arg type='s'/><arg type='t'/><arg type='a{sv}'/></signal>"
      "<signal name='Deactivated'><arg type='o'/><arg type='s'/><arg type='t'/><arg type='a{sv}'/></signal>"
      "<signal name='ShortcutsChanged'><arg type='o'/><arg type='a(sa{sv})'/></signal>"
      "<property name='version' type='u' access='read'/>"
      "</interface></node>";

  // Shared by activate and deactivate. It does not look at bound_, so a test can also send a key
  // for an id that was never bound.
  void key(const char* signal, const std::string& id, const std::string& token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    if (!token.empty())
      g_variant_builder_add(&options, "{sv}", "activation_token", g_variant_new_string(token.c_str()));
    // session() locks mutex_ and returns a copy; the mutex is not recursive, so this must not be
    // called with it held.
    std::string session = this->session();
    g_dbus_connection_emit_signal(
        conn_, nullptr, kPath, kInterface, signal,
        g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(), guint64{1234}, g_variant_builder_end(&options)),
        nullptr);
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }

  static std::vector<Asked> read_shortcuts(GVariant* list) {
    std::vector<Asked> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    // "&s" lends a pointer into the list, while "@a{sv}" hands over a new reference on each pass,
    // hence the unref at the end of the loop body.
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
      Asked a{id, "", ""};
      const gchar* text = nullptr;
      // The text belongs to props, so it is copied into the entry before props is released.
      if (g_variant_lookup(props, "description", "&s", &text)) a.description = text;
      if (g_variant_lookup(props, "preferred_trigger", "&s", &text)) a.preferred_trigger = text;
      out.push_back(std::move(a));
      g_variant_unref(props);
    }
    return out;
  }

  // Under mutex_.
  GVariant* bound_list() const {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    // A std::map iterates in key order, so the list comes out sorted by id and not in the order
    // the client asked.
    for (const auto& [id, trigger] : bound_) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
      // The id doubles as the description; the one the client sent is kept only in binds_.
      g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(id.c_str()));
      g_variant_builder_add(&props, "{sv}", "trigger_description", g_variant_new_string(trigger.c_str()));
      g_variant_builder_add(&list, "(s@a{sv})", id.c_str(), g_variant_builder_end(&props));
    }
    return g_variant_builder_end(&list);
  }

  static std::string token_of(GVariant* options) {
    // g_variant_lookup leaves the variable alone when the key is missing or has another type, so
    // "t" is the fallback. The pointer is borrowed from options and copied on return.
    const gchar* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    return token;
  }

  static std::string sender_part(const gchar* sender) {
    // Skips the leading colon of a unique bus name and turns dots into underscores, since object
    // paths allow neither: ":1.42" becomes "1_42".
    std::string s = sender + 1;
    for (char& c : s)
      if (c == '.') c = '_';
    return s;
  }

  // Replies with the request's path, then answers through its Response.
  void answer(GDBusMethodInvocation* invocation, const std::string& token, guint32 code, GVariant* results) {
    // A client that chose its own handle_token can work out this path beforehand and subscribe
    // before it makes the call. Sender ":1.42" with token "abc" gives kPath + "/request/1_42/abc".
    std::string request =
        std::string(kPath) + "/request/" + sender_part(g_dbus_method_invocation_get_sender(invocation)) + "/" + token;
    const gchar* sender = g_dbus_method_invocation_get_sender(invocation);
    // Copied because returning the value gives up the invocation, which owns the sender string.
    std::string to = sender;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    // Goes to the caller alone, after the method reply on the same connection, so the caller
    // learns the path before the result arrives. The floating results are consumed here.
    g_dbus_connection_emit_signal(conn_, to.c_str(), request.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<ShortcutsPortal*>(data);
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    guint32 code = 0;
    std::string token;
    // Guards everything the branches below read or write, including the bound_list calls.
    std::unique_lock lock(self->mutex_);
    if (g_strcmp0(method, "CreateSession") == 0) {
      GVariant* options = g_variant_get_child_value(params, 0);
      token = token_of(options);
      const gchar* session_token = "s";
      g_variant_lookup(options, "session_handle_token", "&s", &session_token);
      if (GVariant* list = g_variant_lookup_value(options, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
        // Only replaced when the options carry shortcuts, so a later CreateSession without them
        // leaves the earlier record in place.
        self->created_ = read_shortcuts(list);
        g_variant_unref(list);
      }
      // Each CreateSession overwrites the handle, and later signals name the newest session.
      self->session_ = std::string(kPath) + "/session/" + sender_part(sender) + "/" + session_token;
      g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(self->session_.c_str()));
      g_variant_unref(options);
    } else if (g_strcmp0(method, "BindShortcuts") == 0) {
      // Arguments are (session, shortcuts, parent window, options), so the list is child 1 and the
      // options are child 3.
      GVariant* list = g_variant_get_child_value(params, 1);
      GVariant* options = g_variant_get_child_value(params, 3);
      token = token_of(options);
      auto asked = read_shortcuts(list);
      self->binds_.push_back(asked);
      code = self->bind_code_;
      if (code == 0) {
        // A successful binding replaces the earlier one as a whole; a failing one leaves it
        // untouched and answers with empty results. If an id appears twice, its last trigger wins.
        self->bound_.clear();
        for (const auto& a : asked)
          if (!self->refused_.contains(a.id)) self->bound_[a.id] = a.preferred_trigger;
        g_variant_builder_add(&results, "{sv}", "shortcuts", self->bound_list());
      }
      g_variant_unref(list);
      g_variant_unref(options);
    } else {
      // Reached for ListShortcuts, the one other method in kIntrospection; its options are child
      // 1.
      GVariant* options = g_variant_get_child_value(params, 1);
      token = token_of(options);
      g_variant_builder_add(&results, "{sv}", "shortcuts", self->bound_list());
      g_variant_unref(options);
    }
    // Nothing after this touches the guarded state, so the lock is not held while messages are
    // sent.
    lock.unlock();
    self->answer(invocation, token, code, g_variant_builder_end(&results));
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                                   gpointer) {
    // Needs no look at the property name, as kIntrospection declares only `version`.
    return g_variant_new_uint32(1);
  }

  std::mutex mutex_;
  std::set<std::string> refused_;
  guint32 bind_code_ = 0;
  std::vector<Asked> created_;
  std::vector<std::vector<Asked>> binds_;
  std::map<std::string, std::string> bound_;
  std::string session_;
  // Borrowed from service_ and never unreferenced here.
  GDBusConnection* conn_ = nullptr;
  // Last, so that it goes first: its thread calls on_call with the state above.
  std::unique_ptr<BusService> service_;
};

}  // namespace pelko::fakes
