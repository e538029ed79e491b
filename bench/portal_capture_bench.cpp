// 1920x1080 at 60 fps in one run, three ways:
//   1. the engine through the screen-cast portal and PipeWire, on a headless Wayland
//      desktop whose whole output a client redraws 60 times a second;
//   2. the engine's X11 backend on Xvfb, a full-screen window repainted every 16 ms;
//   3. `gst-launch-1.0 pipewiresrc` reading the portal's stream of run 1 (a second
//      consumer of the same PipeWire node, while the engine's session keeps it open).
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
#include "fakes/wayland_desktop.h"
#include "fakes/xvfb.h"
#include "rpc/capture_errors.h"

#include <signal.h>
#include <spawn.h>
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
using namespace pelko::engine::capture;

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
    const double ms = static_cast<double>(engine::monotonic_now_100ns() - f.system_relative_time) / 10'000.0;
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

pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& env, const std::string& log) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (char** e = environ; *e; ++e) env_copy.emplace_back(*e);
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The PipeWire node the portal casts: the one video source on the desktop's PipeWire.
std::optional<long> portal_node(const std::string& remote) {
  std::string out = "/tmp/pelko-portal-bench-dump-" + std::to_string(getpid());
  pid_t pid = spawn({"pw-dump"}, {"PIPEWIRE_REMOTE=" + remote}, out);
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return std::nullopt;
  auto doc = json::Json::parse(slurp(out), nullptr, false);
  std::remove(out.c_str());
  if (!doc.is_array()) return std::nullopt;
  for (const auto& o : doc) {
    if (o.value("type", "") != "PipeWire:Interface:Node") continue;
    const auto& props = o["info"]["props"];
    if (props.is_object() && props.value("media.class", "") == "Video/Source") return o.value("id", 0L);
  }
  return std::nullopt;
}

int portal_part(double seconds) {
  log::install("pelko_clips_lib=info", log::Style::Never);
  const char* remote_env = std::getenv("PIPEWIRE_REMOTE");
  const std::string remote = remote_env ? remote_env : "";
  {
    Counts counts;
    auto monitor = monitor_from_display_number(1);
    auto control = start_capture_thread(
        session_capture_settings({ItemKind::Monitor, monitor.value_or(0)}, 60, factory_for(counts)),
        [] { return make_portal_backend(); });
    if (!control) {
      std::fprintf(stderr, "portal capture failed: %s\n",
                   pelko::capture::capture_start_error_message(control.error()).c_str());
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

      // gst-launch reading the same node while the engine's session keeps it open.
      if (auto node = portal_node(remote)) {
        const std::string gst_log = "/tmp/pelko-portal-bench-gst-" + std::to_string(getpid());
        pid_t gst = spawn({"gst-launch-1.0", "-e", "-v", "pipewiresrc", "path=" + std::to_string(*node),
                           "always-copy=true", "!", "fakesink", "silent=false", "sync=false"},
                          {"PIPEWIRE_REMOTE=" + remote}, gst_log);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds + 1.0));
        ::kill(gst, SIGINT);
        int status = 0;
        rusage usage{};
        wait4(gst, &status, 0, &usage);
        long rendered = 0;
        std::string text = slurp(gst_log);
        // fakesink -v says "chain" once for every buffer it is handed.
        for (auto at = text.find("chain"); at != std::string::npos; at = text.find("chain", at + 1)) ++rendered;
        if (rendered == 0)
          std::printf("gst-launch said: %s\n", text.substr(text.size() > 1500 ? text.size() - 1500 : 0).c_str());
        std::remove(gst_log.c_str());
        const double gst_cpu =
            usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
        report("gst-launch pipewiresrc", rendered, static_cast<long>((seconds + 1.0) * 60), seconds + 1.0, gst_cpu, {});
      } else {
        std::printf("gst-launch pipewiresrc         not run (no portal node found)\n");
      }
      (void)control->stop();
    }
  }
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
                   pelko::capture::capture_start_error_message(control.error()).c_str());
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
