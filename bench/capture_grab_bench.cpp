// Cost of one 1920x1080 display grab: the capture engine (MIT-SHM on damage, no
// interval) beside `ffmpeg -f x11grab` grabbing the same screen, in one run, on a
// private Xvfb whose picture a fixture process keeps repainting.
//
//   pelko_capture_bench [seconds]
#include "engine/capture/capture.h"
#include "engine/capture/queries.h"
#include "rpc/capture_errors.h"
#include "fakes/xvfb.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

using namespace pelko;
using namespace pelko::capture;

namespace {

double now_seconds() {
  // The steady clock has no calendar meaning, so only differences between two calls are of use.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double rusage_seconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

double self_cpu() {
  rusage r{};
  // RUSAGE_SELF sums all threads of this process, the painter included, but no child processes.
  getrusage(RUSAGE_SELF, &r);
  return rusage_seconds(r);
}

// utime + stime of another process, from /proc.
double process_cpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  // The command name sits in parentheses and may itself contain spaces or a closing parenthesis,
  // so splitting starts after the last one.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string cur;
  // Skipping the parenthesis and the space makes fields[0] the third field of the stat line, so
  // utime and stime, fields 14 and 15, land at 11 and 12.
  for (char c : stat.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (fields.size() < 13) return 0;
  // The values are clock ticks: 250 ticks at 100 per second are 2.5 s.
  return (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
}

// Counts frames into a counter it only refers to, so the counter must outlive the capture.
class CountingHandler : public FrameHandler {
 public:
  explicit CountingHandler(std::atomic<long>& frames) : frames_(frames) {}
  std::expected<void, HandlerError> on_frame_arrived(const engine::Frame& f, FrameControl&) override {
    // Touch the picture as a consumer would, so that a lazy copy could not hide.
    volatile std::uint8_t sink = f.data[static_cast<std::size_t>(f.stride) * (f.height - 1)];
    (void)sink;
    ++frames_;
    return {};
  }
  std::expected<void, HandlerError> on_closed() override { return {}; }

 private:
  std::atomic<long>& frames_;
};

void report(const char* what, long frames, double wall, double client_cpu, double server_cpu) {
  // Without frames the per-frame divisions below would have a zero divisor.
  if (frames <= 0) {
    std::printf("%-24s no frames\n", what);
    return;
  }
  // For example, 300 frames in 5 s with 1.5 s of client CPU print as 60 fps, 16.67 ms wall and 5
  // ms client CPU per frame, and 300 ms of client CPU per second.
  std::printf(
      "%-24s %6ld frames %6.1f fps | per frame: %5.2f ms wall %5.2f ms client CPU %5.2f ms X CPU | "
      "CPU per second: client %4.0f ms, X %4.0f ms\n",
      what, frames, frames / wall, 1000 * wall / frames, 1000 * client_cpu / frames, 1000 * server_cpu / frames,
      1000 * client_cpu / wall, 1000 * server_cpu / wall);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  fakes::Xvfb xvfb(1920, 1080);
  if (!xvfb.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  fakes::ScopedDisplay display(xvfb.display());
  fakes::XClientFixture fixture(xvfb.display());
  std::uint32_t win = fixture.create({.title = "bench", .width = 1920, .height = 1080});
  std::atomic<bool> painting = true;
  // The thread refers to locals of main, so it has to be joined before they go out of scope.
  std::thread painter([&] {
    for (std::uint32_t i = 0; painting; ++i) {
      // The colour alternates on every pass, so each fill really changes the picture.
      fixture.fill(win, (i & 1) ? 0x204080 : 0xC0A060);
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
  });

  std::printf("1920x1080 display grab, %.1f s each, the screen repainted every 4 ms (X CPU includes the repaints)\n",
              seconds);

  {
    std::atomic<long> frames = 0;
    auto monitor = monitor_from_display_number(1);
    // The baselines are taken before the capture starts, so its start-up and stop count towards
    // its cost.
    double cpu0 = self_cpu(), x0 = process_cpu(xvfb.pid()), t0 = now_seconds();
    auto control = start_capture_thread(session_capture_settings(
        {ItemKind::Monitor, monitor.value_or(0)}, 0,
        [&](const HandlerContext&) -> std::expected<std::unique_ptr<FrameHandler>, HandlerError> {
          return std::make_unique<CountingHandler>(frames);
        }));
    if (!control) {
      std::fprintf(stderr, "capture failed: %s\n", pelko::rpc::capture_start_error_message(control.error()).c_str());
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      (void)control->stop();
      // The painter's share of the client CPU is small: one short pipe write per repaint.
      report("engine (SHM on damage)", frames, now_seconds() - t0, self_cpu() - cpu0, process_cpu(xvfb.pid()) - x0);
    }
  }

  {
    std::string progress = "/tmp/pelko-capture-bench-" + std::to_string(getpid()) + ".progress";
    std::string duration = std::to_string(seconds);
    // The frame rate of 1000 is a ceiling well above the repaints, which come at most about 250
    // times a second. The null output discards the frames, and the progress file carries the frame
    // count back.
    std::vector<std::string> args = {
        "ffmpeg", "-hide_banner", "-nostats", "-loglevel",   "error",     "-f", "x11grab",      "-draw_mouse",
        "0",      "-framerate",   "1000",     "-video_size", "1920x1080", "-i", xvfb.display(), "-t",
        duration, "-progress",    progress,   "-f",          "null",      "-"};
    std::vector<char*> argv_;
    // The pointers refer into args, which must stay unchanged until the spawn.
    for (auto& a : args) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    double x0 = process_cpu(xvfb.pid()), t0 = now_seconds();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv_.data(), environ) != 0) {
      std::printf("ffmpeg -f x11grab        not run (no ffmpeg)\n");
    } else {
      int status = 0;
      rusage usage{};
      // wait4 both reaps ffmpeg and returns the CPU time of that child, so the painter's work in
      // this process is not in the client figure here, unlike in the engine's run.
      wait4(pid, &status, 0, &usage);
      double wall = now_seconds() - t0;
      long frames = 0;
      std::ifstream f(progress);
      // The progress file gains a new frame= line with each update, so the last one read is the
      // final count. If the file is absent, the count stays 0 and the report says no frames.
      for (std::string line; std::getline(f, line);)
        if (line.rfind("frame=", 0) == 0) frames = std::atol(line.c_str() + 6);
      std::remove(progress.c_str());
      report("ffmpeg -f x11grab", frames, wall, rusage_seconds(usage), process_cpu(xvfb.pid()) - x0);
    }
  }

  // The painter runs through both measurements, so each faces the same repainting; the flag must
  // be cleared first or the join would never return.
  painting = false;
  painter.join();
  return 0;
}
