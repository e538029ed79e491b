// Reveal through a file manager on a private session bus: a dbus-daemon of our own
// and a stand-in org.freedesktop.FileManager1 service that records ShowItems.
#include "rpc/clips.h"
#include "support.h"

#include "fakes/bus_service.h"
#include "fakes/invoke.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace pelko::clips {
namespace {

using namespace testing;

constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startupId' direction='in'/></method>"
    "</interface></node>";

class FileManagerStandIn {
 public:
  explicit FileManagerStandIn(const std::string& address)
      : service_(address, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kIntrospection, &kVtable,
                 this) {}
  bool serving() const { return service_.serving(); }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return uris_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FileManagerStandIn*>(self_ptr);
    if (g_strcmp0(method, "ShowItems") == 0) {
      GVariantIter* iter;
      const gchar* startup;
      g_variant_get(params, "(as&s)", &iter, &startup);
      const gchar* uri;
      std::lock_guard lock(self->mutex_);
      while (g_variant_iter_next(iter, "&s", &uri)) self->uris_.push_back(uri);
      g_variant_iter_free(iter);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static constexpr GDBusInterfaceVTable kVtable = {on_call, nullptr, nullptr, {}};

  std::mutex mutex_;
  std::vector<std::string> uris_;
  // Last, so that it goes first: its thread calls on_call with the state above.
  fakes::BusService service_;
};

TEST(RevealOverDbus, ShowItemsNamesTheClip) {
  const auto dir = clip_subdir("reveal bus");
  write_file(dir / "the clip #1.mp4", "x");
  const auto bus_dir = make_temp_dir("bus");
  const std::string address = "unix:path=" + (bus_dir / "bus").string();

  // The daemon prints its address once it listens; the socket file alone shows up
  // before that, and a connection then is refused.
  const auto printed = bus_dir / "address";
  pid_t daemon =
      spawn_program({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address", "--address=" + address},
                    printed.string());
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(
      eventually([&] { return read_whole(printed).find('\n') != std::string::npos; }, std::chrono::seconds(30)));

  const std::string old_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  {
    // The shared session connection must not end this process when our daemon stops.
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(session, nullptr);
    g_dbus_connection_set_exit_on_close(session, FALSE);

    FileManagerStandIn file_manager(address);
    ASSERT_TRUE(file_manager.serving());
    ClipCommands commands;
    auto& table = commands.table;
    auto reply = fakes::call(table, "reveal_clip", {{"path", (dir / "the clip #1.mp4").string()}});
    ASSERT_TRUE(reply.ok()) << reply.body();
    gchar* uri = g_filename_to_uri((dir / "the clip #1.mp4").c_str(), nullptr, nullptr);
    EXPECT_EQ(file_manager.calls(), std::vector<std::string>{uri});
    g_free(uri);
    g_dbus_connection_close_sync(session, nullptr, nullptr);
    // A closed connection still holds itself until its "closed" signal is emitted in the
    // main context it was made in, this thread's default one; until then it stays the
    // process's session bus, and the next test that asks for one would get it closed.
    GWeakRef released;
    g_weak_ref_init(&released, session);
    g_object_unref(session);
    EXPECT_TRUE(eventually(
        [&] {
          while (g_main_context_iteration(nullptr, FALSE)) {}
          auto* still = static_cast<GObject*>(g_weak_ref_get(&released));
          if (still) g_object_unref(still);
          return still == nullptr;
        },
        std::chrono::seconds(10)));
    g_weak_ref_clear(&released);
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", old_address.c_str(), 1);
  ::kill(daemon, SIGTERM);
  wait_program(daemon);
  fsys::remove_all(bus_dir);
}

// A bus that takes the connection and never speaks: the reveal gives up on it within
// its bound and opens the folder instead (here: no opener on the PATH).
TEST(RevealOverDbus, ABusThatNeverAnswersDoesNotHoldTheReveal) {
  const auto dir = clip_subdir("reveal mute bus");
  write_file(dir / "c.mp4", "x");
  const auto bus_dir = make_temp_dir("mute-bus");
  const auto socket_path = bus_dir / "bus";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);  // connections wait in the backlog, unanswered

  const std::string old_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string old_path = std::getenv("PATH");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_path.string()).c_str(), 1);
  ::setenv("PATH", bus_dir.c_str(), 1);
  // In a process of its own: this one may hold an earlier test's session connection.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ClipCommands commands;
        auto& table = commands.table;
        auto reply = within([&] { return fakes::call(table, "reveal_clip", {{"path", (dir / "c.mp4").string()}}); });
        if (!reply) std::_Exit(2);  // the reveal hangs on a bus that never answers
        std::_Exit(reply->body() == "could not open Explorer: No such file or directory (os error 2)" ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", old_address.c_str(), 1);
  ::setenv("PATH", old_path.c_str(), 1);
  ::close(listener);
  fsys::remove_all(bus_dir);
}

}  // namespace
}  // namespace pelko::clips
