// 1920x1080 at 60 fps in one run, three ways:
//   1. the engine through the screen-cast portal and PipeWire, on a headless Wayland
//      desktop whose whole output a client redraws 60 times a second;
//   2. the engine's X11 backend on Xvfb, a full-screen window repainted every 16 ms;
//   3. `gst-launch-1.0 pipewiresrc` reading the same desktop through a screen-cast session
//      of its own (the bench asks the portal and hands gst the PipeWire fd and node), after
//      the engine's session has ended: a second consumer of the engine's node is never
//      given buffers by the portal's stream, so it would stay PAUSED.
// Figures: CPU of the capturing process per delivered frame, frames delivered of the
// frames the compositor produced (the portal backend's own count, seen by PipeWire), and
// the time from a frame's capture stamp to its hand-over to the encoder (the handler).
//
//   pelko_portal_bench [seconds]
#include "base/desktop_session.h"
#include "base/json.h"
#include "base/log.h"
#include "engine/capture/capture.h"
#include "engine/capture/capture_api.h"
#include "engine/capture/queries.h"
#include "fakes/spawn.h"
#include "fakes/wayland_desktop.h"
#include "fakes/xvfb.h"
#include "rpc/capture_errors.h"

#include <gio/gio.h>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace pelko;
using namespace pelko::capture;

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
double self_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

struct Counts {
  std::atomic<long> frames{0};
  std::mutex mutex;
  std::vector<double> latency_ms;
};

class CountingHandler : public FrameHandler {
 public:
  explicit CountingHandler(Counts& c) : c_(c) {}
  std::expected<void, HandlerError> on_frame_arrived(const engine::Frame& f, FrameControl&) override {
    volatile std::uint8_t touch = f.data[static_cast<std::size_t>(f.stride) * static_cast<std::size_t>(f.height - 1)];
    (void)touch;
    const double ms = static_cast<double>(clock::monotonic_now_100ns() - f.system_relative_time) / 10'000.0;
    {
      std::lock_guard lock(c_.mutex);
      c_.latency_ms.push_back(ms);
    }
    ++c_.frames;
    return {};
  }
  std::expected<void, HandlerError> on_closed() override { return {}; }

 private:
  Counts& c_;
};

HandlerFactory factory_for(Counts& c) {
  return [&c](const HandlerContext&) -> std::expected<std::unique_ptr<FrameHandler>, HandlerError> {
    return std::make_unique<CountingHandler>(c);
  };
}

void report(const char* what, long frames, long produced, double wall, double cpu, std::vector<double> latency) {
  if (frames <= 0) {
    std::printf("%-30s no frames\n", what);
    return;
  }
  std::printf("%-30s %6ld frames %5.1f fps | CPU %5.2f ms/frame (%4.0f ms/s)", what, frames, frames / wall,
              1000 * cpu / frames, 1000 * cpu / wall);
  if (produced > 0) std::printf(" | %5.1f %% of %ld produced", 100.0 * frames / produced, produced);
  if (!latency.empty()) {
    std::sort(latency.begin(), latency.end());
    std::printf(" | latency median %.2f ms, p95 %.2f ms", latency[latency.size() / 2],
                latency[latency.size() * 95 / 100]);
  }
  std::printf("\n");
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& log) {
  auto all = fakes::current_environment();
  for (const auto& e : env) all[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  std::remove(log.c_str());
  return fakes::spawn_logged(args, all, log);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A screen-cast session of the bench's own on the session bus: the monitor, no chooser
// (the wlroots portal is configured to pick the output). The PipeWire fd and node, or
// nothing; the bus connection keeps the session open until it is closed.
struct Cast {
  GDBusConnection* bus = nullptr;
  int fd = -1;
  std::uint32_t node = 0;
  ~Cast() {
    if (fd >= 0) ::close(fd);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  }
};

bool open_cast(Cast& cast) {
  cast.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!cast.bus) return false;
  std::string sender = g_dbus_connection_get_unique_name(cast.bus) + 1;
  std::replace(sender.begin(), sender.end(), '.', '_');
  const char* portal = "org.freedesktop.portal.Desktop";
  const char* object = "/org/freedesktop/portal/desktop";
  int tokens = 0;
  // Calls a method that answers through a Request; its results, or null.
  auto request = [&](const char* method, const std::string& session, GVariantBuilder* options) -> GVariant* {
    std::string token = "bench" + std::to_string(++tokens);
    std::string path = std::string(object) + "/request/" + sender + "/" + token;
    GVariant* results = nullptr;
    guint32 code = 2;
    guint sub = g_dbus_connection_signal_subscribe(
        cast.bus, portal, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer p) {
          auto* out = static_cast<std::pair<guint32*, GVariant**>*>(p);
          g_variant_get(params, "(u@a{sv})", out->first, out->second);
        },
        new std::pair<guint32*, GVariant**>(&code, &results),
        [](gpointer p) { delete static_cast<std::pair<guint32*, GVariant**>*>(p); });
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    GVariant* args = session.empty()                  ? g_variant_new("(a{sv})", options)
                     : std::string(method) == "Start" ? g_variant_new("(osa{sv})", session.c_str(), "", options)
                                                      : g_variant_new("(oa{sv})", session.c_str(), options);
    GVariant* r = g_dbus_connection_call_sync(cast.bus, portal, object, "org.freedesktop.portal.ScreenCast", method,
                                              args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    for (auto until = now_seconds() + 10; r && !results && now_seconds() < until;)
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g_dbus_connection_signal_unsubscribe(cast.bus, sub);
    if (results && code != 0) {
      g_variant_unref(results);
      results = nullptr;
    }
    return results;
  };
  auto builder = [] {
    auto* b = g_variant_builder_new(G_VARIANT_TYPE_VARDICT);
    return std::unique_ptr<GVariantBuilder, decltype(&g_variant_builder_unref)>(b, g_variant_builder_unref);
  };
  auto opts = builder();
  g_variant_builder_add(opts.get(), "{sv}", "session_handle_token", g_variant_new_string("benchsession"));
  GVariant* created = request("CreateSession", "", opts.get());
  const gchar* handle = nullptr;
  if (!created || !g_variant_lookup(created, "session_handle", "&s", &handle)) return false;
  const std::string session = handle;
  g_variant_unref(created);
  opts = builder();
  g_variant_builder_add(opts.get(), "{sv}", "types", g_variant_new_uint32(1));
  GVariant* selected = request("SelectSources", session, opts.get());
  if (!selected) return false;
  g_variant_unref(selected);
  opts = builder();
  GVariant* started = request("Start", session, opts.get());
  GVariant* streams = started ? g_variant_lookup_value(started, "streams", G_VARIANT_TYPE("a(ua{sv})")) : nullptr;
  if (streams && g_variant_n_children(streams) > 0) g_variant_get_child(streams, 0, "(u@a{sv})", &cast.node, nullptr);
  if (streams) g_variant_unref(streams);
  if (started) g_variant_unref(started);
  if (cast.node == 0) return false;
  GUnixFDList* fds = nullptr;
  GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
      cast.bus, portal, object, "org.freedesktop.portal.ScreenCast", "OpenPipeWireRemote",
      g_variant_new("(oa{sv})", session.c_str(), nullptr), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      &fds, nullptr, nullptr);
  if (r) {
    gint32 index = 0;
    g_variant_get(r, "(h)", &index);
    g_variant_unref(r);
    cast.fd = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
  }
  if (fds) g_object_unref(fds);
  return cast.fd >= 0;
}

// gst-launch reading a cast of its own for `seconds`: frames its sink was handed, and the
// CPU the whole gst process used.
void gst_part(double seconds) {
  Cast cast;
  if (!open_cast(cast)) {
    std::printf("gst-launch pipewiresrc         not run (the portal gave no cast)\n");
    return;
  }
  // A copy without close-on-exec, above the fds in use, for gst-launch to inherit.
  const int fd = ::fcntl(cast.fd, F_DUPFD, 100);
  if (fd < 0) return;
  const std::string gst_log = "/tmp/pelko-portal-bench-gst-" + std::to_string(getpid());
  pid_t gst = spawn({"gst-launch-1.0", "-e", "-v", "pipewiresrc", "fd=" + std::to_string(fd),
                     "path=" + std::to_string(cast.node), "!",
                     // pipewiresrc offers PipeWire no format for ANY caps; the engine's four.
                     "video/x-raw,format={BGRx,BGRA,RGBx,RGBA}", "!", "fakesink", "silent=false", "sync=false"},
                    {}, gst_log);
  ::close(fd);
  // fakesink -v says "chain" once for every buffer it is handed.
  auto handed = [&] {
    std::string text = slurp(gst_log);
    long n = 0;
    for (auto at = text.find("chain"); at != std::string::npos; at = text.find("chain", at + 1)) ++n;
    return n;
  };
  // Its user and system time so far, from /proc (clock ticks).
  auto cpu_of = [&] {
    std::string stat = slurp("/proc/" + std::to_string(gst) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && in >> field; ++i)
      if (i >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  };
  // Measured after its start-up (plugin load, negotiation), as the engine's is.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const long f0 = handed();
  const double cpu0 = cpu_of(), t0 = now_seconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const long frames = handed() - f0;
  const double cpu = cpu_of() - cpu0, wall = now_seconds() - t0;
  ::kill(gst, SIGINT);
  waitpid(gst, nullptr, 0);
  if (frames == 0) {
    std::string text = slurp(gst_log);
    std::printf("gst-launch said: %s\n", text.substr(text.size() > 1500 ? text.size() - 1500 : 0).c_str());
  }
  std::remove(gst_log.c_str());
  report("gst-launch pipewiresrc", frames, static_cast<long>(wall * 60), wall, cpu, {});
}

int portal_part(double seconds) {
  log::install("pelko_clips_lib=info", log::Style::Never);
  {
    Counts counts;
    auto monitor = monitor_from_display_number(1);
    auto control = start_capture_thread(
        session_capture_settings({ItemKind::Monitor, monitor.value_or(0)}, 60, factory_for(counts)),
        [] { return make_portal_backend(); });
    if (!control) {
      std::fprintf(stderr, "portal capture failed: %s\n",
                   pelko::rpc::capture_start_error_message(control.error()).c_str());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const long f0 = counts.frames;
      {
        std::lock_guard lock(counts.mutex);
        counts.latency_ms.clear();
      }
      const double cpu0 = self_cpu(), t0 = now_seconds();
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      const double cpu = self_cpu() - cpu0, wall = now_seconds() - t0;
      const long frames = counts.frames - f0;
      std::vector<double> latency;
      {
        std::lock_guard lock(counts.mutex);
        latency = counts.latency_ms;
      }
      report("engine, portal + PipeWire", frames, static_cast<long>(wall * 60), wall, cpu, latency);

      (void)control->stop();
    }
  }
  gst_part(seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--portal-part") return portal_part(std::atof(argv[2]));
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const std::string painter = std::string(PELKO_BINARY_DIR) + "/tests/e2e/pelko_wayland_painter";
  std::printf("1920x1080 at 60 fps, %.0f s each\n", seconds);

  fakes::WaylandDesktop desktop({.width = 1920, .height = 1080, .refresh_hz = 60});
  if (!desktop.ok()) {
    std::fprintf(stderr, "the Wayland desktop did not start: %s\n", desktop.error().c_str());
    return 1;
  }
  std::vector<std::string> client_env;
  for (const auto& [k, v] : desktop.client_env()) client_env.push_back(k + "=" + v);
  const std::string painter_log = "/tmp/pelko-portal-bench-painter-" + std::to_string(getpid());
  pid_t painting = spawn({painter, "60"}, client_env, painter_log);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));

  // The session kind is read once per process: the portal part runs in a process of its
  // own that finds the desktop in its environment.
  std::vector<std::string> part_env = client_env;
  part_env.push_back("XDG_CONFIG_HOME=" + desktop.root().string() + "/bench-config");
  const std::string part_log = "/tmp/pelko-portal-bench-part-" + std::to_string(getpid());
  pid_t part = spawn({"/proc/self/exe", "--portal-part", std::to_string(seconds)}, part_env, part_log);
  if (part > 0) waitpid(part, nullptr, 0);
  std::fputs(slurp(part_log).c_str(), stdout);
  std::fflush(stdout);
  std::remove(part_log.c_str());
  ::kill(painting, SIGTERM);
  waitpid(painting, nullptr, 0);
  std::remove(painter_log.c_str());
  desktop.stop();

  {
    fakes::Xvfb xvfb(1920, 1080);
    if (!xvfb.ok()) return 1;
    fakes::ScopedDisplay display(xvfb.display());
    fakes::XClientFixture fixture(xvfb.display());
    std::uint32_t win = fixture.create({.title = "bench", .width = 1920, .height = 1080});
    std::atomic<bool> repainting = true;
    std::atomic<long> repaints = 0;
    std::thread repainter([&] {
      auto next = std::chrono::steady_clock::now();
      for (std::uint32_t i = 0; repainting; ++i) {
        fixture.fill(win, (i * 2654435761u) & 0xffffff);
        ++repaints;
        next += std::chrono::microseconds(16'667);
        std::this_thread::sleep_until(next);
      }
    });
    Counts counts;
    auto monitor = monitor_from_display_number(1);
    auto control = start_capture_thread(
        session_capture_settings({ItemKind::Monitor, monitor.value_or(0)}, 60, factory_for(counts)),
        [] { return make_x11_backend(); });
    if (!control) {
      std::fprintf(stderr, "X11 capture failed: %s\n",
                   pelko::rpc::capture_start_error_message(control.error()).c_str());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const long f0 = counts.frames, r0 = repaints;
      {
        std::lock_guard lock(counts.mutex);
        counts.latency_ms.clear();
      }
      const double cpu0 = self_cpu(), t0 = now_seconds();
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      // The repainter's pipe writes are in this process's CPU too; they are small.
      report("engine, X11 on Xvfb", counts.frames - f0, repaints - r0, now_seconds() - t0, self_cpu() - cpu0,
             counts.latency_ms);
      (void)control->stop();
    }
    repainting = false;
    repainter.join();
  }
  return 0;
}
