#pragma once
// A stand-in D-Bus service for tests: one object under a well-known name on the bus at
// `address`, served from a thread and main context of its own, so that it answers
// while the test's thread waits in a synchronous call. The constructor returns once
// the name is requested; serving() says whether the bus gave it.
#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace pelko::fakes {

class BusService {
 public:
  // `vtable` and `user_data` serve the first interface of `introspection` at `path`.
  BusService(const std::string& address, const char* name, const char* path, const char* introspection,
             const GDBusInterfaceVTable* vtable, gpointer user_data) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([=, this] { run(address, name, path, introspection, vtable, user_data); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return ready_; });
  }
  ~BusService() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  bool serving() const { return serving_; }
  // For signals the service sends; thread-safe.
  GDBusConnection* connection() const { return conn_; }

 private:
  void run(const std::string& address, const char* name, const char* path, const char* introspection,
           const GDBusInterfaceVTable* vtable, gpointer user_data) {
    g_main_context_push_thread_default(context_);
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (conn_) {
      g_dbus_connection_set_exit_on_close(conn_, FALSE);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
      g_dbus_connection_register_object(conn_, path, info->interfaces[0], vtable, user_data, nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
      if (r) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        serving_ = code == 1;
        g_variant_unref(r);
      }
      g_dbus_node_info_unref(info);
    }
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    g_main_context_pop_thread_default(context_);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool serving_ = false;
};

}  // namespace pelko::fakes
