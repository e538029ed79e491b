#pragma once
// A headless Wayland desktop for tests: sway on its headless backend (as nobody: sway
// refuses to run as root), a private session bus, PipeWire with its session manager, and
// the screen-cast portal (xdg-desktop-portal with the wlroots backend).
//
// Everything lives under one fresh folder and talks only to its own processes; the
// destructor (or stop()) ends each process by its pid, portal first, bus last. Clients
// reach the desktop through client_env(): WAYLAND_DISPLAY (an absolute socket path),
// DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR and PIPEWIRE_REMOTE. Start-up takes one to
// four seconds; create one desktop per suite.
//
// Debian 12's wlroots portal backend cannot cast without a GPU; the patched build that
// can is made by scripts/build-portal-wlr.sh into <build>/portal-wlr (once, then cached).
// Options::portal = Portal::None leaves org.freedesktop.portal.Desktop free on the bus for
// a test's own portal.
#include <gio/gio.h>

#include "spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pelko::fakes {

class WaylandDesktop {
 public:
  enum class Portal { Wlr, None };
  struct Options {
    int width = 1280;
    int height = 720;
    int refresh_hz = 60;
    Portal portal = Portal::Wlr;
    // Windows float at the size they ask for instead of being tiled over the output.
    bool floating = false;
    // The patched portal backend; built by the script beside it when missing.
#ifdef PELKO_BINARY_DIR
    std::string portal_wlr = std::string(PELKO_BINARY_DIR) + "/portal-wlr/bin/xdg-desktop-portal-wlr";
#else
    std::string portal_wlr;
#endif
#ifdef PELKO_SOURCE_DIR
    std::string build_script = std::string(PELKO_SOURCE_DIR) + "/scripts/build-portal-wlr.sh";
#else
    std::string build_script;
#endif
  };

  WaylandDesktop() : WaylandDesktop(Options{}) {}
  explicit WaylandDesktop(Options options) : options_(std::move(options)) {
    if (!start()) stop();
  }
  ~WaylandDesktop() { stop(); }
  WaylandDesktop(const WaylandDesktop&) = delete;
  WaylandDesktop& operator=(const WaylandDesktop&) = delete;

  bool ok() const { return ok_; }
  // Why the start failed, with the tail of the failing process's log.
  const std::string& error() const { return error_; }
  const std::filesystem::path& root() const { return root_; }

  std::string wayland_display() const { return wayland_display_; }
  std::string bus_address() const { return "unix:path=" + (root_ / "run" / "bus").string(); }
  std::string runtime_dir() const { return (root_ / "run").string(); }
  std::string pipewire_remote() const { return (root_ / "run" / "pipewire-0").string(); }
  std::map<std::string, std::string> client_env() const {
    return {{"WAYLAND_DISPLAY", wayland_display()},
            {"DBUS_SESSION_BUS_ADDRESS", bus_address()},
            {"XDG_RUNTIME_DIR", runtime_dir()},
            {"PIPEWIRE_REMOTE", pipewire_remote()}};
  }

  // sway's IPC socket (for swaymsg -s), or "" when there is none.
  std::string ipc_socket() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_ / "sway", ec)) {
      auto name = e.path().filename().string();
      if (name.starts_with("sway-ipc.") && e.is_socket()) return e.path().string();
    }
    return "";
  }

  pid_t portal_pid() const { return portal_; }
  // Ends the portal front-end alone (the desktop without a screen-cast portal).
  void stop_portal() { end(portal_); }
  // The output's configured name, as sway's headless backend names it.
  static constexpr const char* kOutputName = "HEADLESS-1";

  void stop() {
    end(portal_);
    end(portal_wlr_);
    end(wireplumber_);
    end(pipewire_);
    end(sway_);
    end(bus_);
    if (!root_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
      root_.clear();
    }
    ok_ = false;
  }

  // Whether `name` has an owner on the desktop's bus now.
  bool has_owner(const std::string& name) const {
    GDBusConnection* c = connect_bus();
    if (!c) return false;
    bool owned = name_has_owner(c, name);
    g_object_unref(c);
    return owned;
  }
  // Waits until `name` has an owner on the desktop's bus.
  bool wait_for_name(const std::string& name, std::chrono::milliseconds limit) const {
    GDBusConnection* c = connect_bus();
    if (!c) return false;
    bool owned = false;
    for (auto until = std::chrono::steady_clock::now() + limit; !owned && std::chrono::steady_clock::now() < until;) {
      owned = name_has_owner(c, name);
      if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    g_object_unref(c);
    return owned;
  }

 private:
  static constexpr auto kLimit = std::chrono::seconds(20);

  bool fail(const std::string& what, const char* log = nullptr) {
    error_ = what;
    if (log) {
      std::ifstream in(root_ / log);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.size() > 2000) text = text.substr(text.size() - 2000);
      error_ += "\n" + text;
    }
    return false;
  }

  bool start() {
    if (!std::filesystem::exists(options_.portal_wlr) && options_.portal == Portal::Wlr) {
      auto out = std::filesystem::path(options_.portal_wlr).parent_path().parent_path();
      if (run({options_.build_script, out.string()}) != 0 || !std::filesystem::exists(options_.portal_wlr))
        return fail("could not build the wlroots portal backend with " + options_.build_script);
    }
    char tmpl[] = "/tmp/pelko-wayland-XXXXXX";
    if (!mkdtemp(tmpl)) return fail("mkdtemp failed");
    root_ = tmpl;
    namespace fs = std::filesystem;
    for (const char* d : {"sway", "run", "config/xdg-desktop-portal-wlr", "portals", "services", "data", "cache"})
      fs::create_directories(root_ / d);
    // nobody must reach its own runtime folder; the others stay root's alone.
    ::chmod(root_.c_str(), 0755);
    if (::chown((root_ / "sway").c_str(), 65534, 65534) != 0) return fail("chown of sway's runtime folder failed");
    ::chmod((root_ / "sway").c_str(), 0700);
    ::chmod((root_ / "run").c_str(), 0700);
    write(root_ / "sway.conf", "xwayland disable\noutput " + std::string(kOutputName) + " mode " +
                                   std::to_string(options_.width) + "x" + std::to_string(options_.height) + "@" +
                                   std::to_string(options_.refresh_hz) + "Hz\n" +
                                   (options_.floating ? "for_window [app_id=\".*\"] floating enable\n" : ""));
    write(root_ / "config/xdg-desktop-portal-wlr/config",
          "[screencast]\noutput_name=" + std::string(kOutputName) +
              "\nchooser_type=none\nmax_fps=" + std::to_string(options_.refresh_hz) + "\n");
    write(root_ / "portals/wlr.portal",
          "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.wlr\n"
          "Interfaces=org.freedesktop.impl.portal.ScreenCast;\nUseIn=sway;\n");
    // The permission store keeps the portal's restore data; nothing else may start on
    // this bus (the document portal would mount a FUSE file system).
    write(
        root_ / "services/org.freedesktop.impl.portal.PermissionStore.service",
        "[D-BUS Service]\nName=org.freedesktop.impl.portal.PermissionStore\nExec=/usr/libexec/xdg-permission-store\n");
    write(root_ / "bus.conf", "<busconfig><type>session</type><listen>unix:path=" + (root_ / "run/bus").string() +
                                  "</listen><auth>EXTERNAL</auth><servicedir>" + (root_ / "services").string() +
                                  "</servicedir><policy context=\"default\"><allow send_destination=\"*\" "
                                  "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                                  "</busconfig>\n");

    std::map<std::string, std::string> base = {{"PATH", env_or("PATH", "/usr/bin:/bin")},
                                               {"HOME", root_.string()},
                                               {"XDG_CACHE_HOME", (root_ / "cache").string()},
                                               {"XDG_DATA_HOME", (root_ / "data").string()}};
    auto sway_env = base;
    sway_env["XDG_RUNTIME_DIR"] = (root_ / "sway").string();
    sway_env["WLR_BACKENDS"] = "headless";
    sway_env["WLR_LIBINPUT_NO_DEVICES"] = "1";
    sway_env["WLR_RENDERER"] = "pixman";
    sway_env["HOME"] = (root_ / "sway").string();
    sway_env["XDG_CACHE_HOME"] = (root_ / "sway").string();
    sway_ = spawn(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sway", "-c", (root_ / "sway.conf").string()},
        sway_env, "sway.log");
    auto bus_env = base;
    bus_env["XDG_RUNTIME_DIR"] = (root_ / "run").string();
    bus_ = spawn({"dbus-daemon", "--nofork", "--config-file=" + (root_ / "bus.conf").string()}, bus_env, "bus.log");
    if (sway_ <= 0 || bus_ <= 0) return fail("could not start sway or dbus-daemon");

    if (!wait_until([&] { return find_wayland_socket(); })) return fail("sway made no Wayland socket", "sway.log");
    if (!wait_until([&] { return std::filesystem::exists(root_ / "run/bus") && has_owner("org.freedesktop.DBus"); }))
      return fail("the private session bus did not answer", "bus.log");

    auto env = base;
    for (const auto& [k, v] : client_env()) env[k] = v;
    env["XDG_CONFIG_HOME"] = (root_ / "config").string();
    env["XDG_CURRENT_DESKTOP"] = "sway";
    env.erase("PIPEWIRE_REMOTE");  // the daemon makes it
    pipewire_ = spawn({"pipewire"}, env, "pipewire.log");
    if (!wait_until([&] { return std::filesystem::exists(pipewire_remote()); }))
      return fail("PipeWire made no socket", "pipewire.log");
    env["PIPEWIRE_REMOTE"] = pipewire_remote();
    wireplumber_ = spawn({"wireplumber"}, env, "wireplumber.log");
    if (options_.portal == Portal::Wlr) {
      portal_wlr_ = spawn({options_.portal_wlr}, env, "portal-wlr.log");
      if (!wait_for_name("org.freedesktop.impl.portal.desktop.wlr", kLimit))
        return fail("the wlroots portal backend did not start", "portal-wlr.log");
      env["XDG_DESKTOP_PORTAL_DIR"] = (root_ / "portals").string();
      portal_ = spawn({"/usr/libexec/xdg-desktop-portal"}, env, "portal.log");
      if (!wait_for_name("org.freedesktop.portal.Desktop", kLimit))
        return fail("xdg-desktop-portal did not start", "portal.log");
    }
    ok_ = true;
    return true;
  }

  bool find_wayland_socket() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_ / "sway", ec)) {
      auto name = e.path().filename().string();
      if (name.starts_with("wayland-") && name.find('.') == std::string::npos && e.is_socket()) {
        wayland_display_ = e.path().string();
        return true;
      }
    }
    return false;
  }

  template <class F>
  static bool wait_until(F ready) {
    for (auto until = std::chrono::steady_clock::now() + kLimit; std::chrono::steady_clock::now() < until;) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  GDBusConnection* connect_bus() const {
    return g_dbus_connection_new_for_address_sync(
        bus_address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  static bool name_has_owner(GDBusConnection* c, const std::string& name) {
    GVariant* r = g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!r) return false;
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
  }

  static void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }
  static std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
  }

  pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const char* log) {
    return spawn_logged(argv, env, root_ / log, /*own_group=*/true);
  }

  static int run(const std::vector<std::string>& argv) {
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // SIGTERM, then SIGKILL after two seconds; always reaped.
  static void end(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    pid = -1;
  }

  Options options_;
  bool ok_ = false;
  std::string error_;
  std::filesystem::path root_;
  std::string wayland_display_;
  pid_t sway_ = -1, bus_ = -1, pipewire_ = -1, wireplumber_ = -1, portal_wlr_ = -1, portal_ = -1;
};

// Sets the variables for the scope (an empty value unsets one) and puts the old values back.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& values) {
    for (const auto& [k, v] : values) {
      const char* old = std::getenv(k.c_str());
      old_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v.empty())
        unsetenv(k.c_str());
      else
        setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : old_) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> old_;
};

}  // namespace pelko::fakes
