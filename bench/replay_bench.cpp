// The replay buffer at 1080p60 beside `ffmpeg -f x11grab` recording the same screen
// with the same codec settings, in one run on a private Xvfb whose picture a fixture
// process keeps repainting. Prints CPU seconds per captured second, dropped frames,
// resident memory per buffered second and the save latency.
//
//   pelko_replay_bench [seconds]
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

#include "fakes/pulse_server.h"
#include "fakes/xvfb.h"
#include "features/session/sessions.h"
#include "features/settings/settings.h"

using namespace pelko;
using namespace std::chrono_literals;

namespace {

double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double self_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return cpu_seconds(r);
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  fakes::Xvfb xvfb(1920, 1080);
  fakes::ScopedDisplay display(xvfb.display());
  fakes::XClientFixture client(xvfb.display());
  auto window = client.create({.title = "bench", .width = 1920, .height = 1080});
  std::atomic<bool> painting{true};
  std::thread painter([&] {
    std::uint32_t rgb = 0x204060;
    while (painting) {
      client.fill(window, rgb);
      rgb = (rgb * 2654435761u) & 0xffffff;
      std::this_thread::sleep_for(8ms);
    }
  });

  auto dir = std::filesystem::temp_directory_path() / ("pelko-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "clips");
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  auto s = settings::default_settings();
  s.clip_directory = (dir / "clips").string();
  s.fps = 60;
  s.bitrate_mbps = 30;
  s.replay_seconds = std::max(seconds, 5);
  s.sound_cues = false;
  s.audio.sources.clear();
  (void)settings::save_settings(s);

  const long rss_before = rss_kib();
  const double cpu_before = self_cpu();
  auto started = session::start_replay("display:1");
  if (!started) {
    std::fprintf(stderr, "start_replay: %s\n", started.error().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto status = session::replay_status_snapshot();
  const double cpu = self_cpu() - cpu_before;
  const long rss = rss_kib() - rss_before;
  const auto frames = status["frames"].get<std::uint64_t>();
  const double buffered = status["bufferedSecs"].get<double>();

  const auto save_start = std::chrono::steady_clock::now();
  (void)session::request_replay_save();
  double save_latency = -1;
  for (int i = 0; i < 6000; ++i) {
    auto st = session::replay_status_snapshot();
    if (st["lastSaved"].is_string() && st["saving"] == false) {
      save_latency = std::chrono::duration<double>(std::chrono::steady_clock::now() - save_start).count();
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  (void)session::stop_replay();

  // The same screen through ffmpeg's own grabber and the same encoder settings.
  std::string out = (dir / "x11grab.mp4").string();
  std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-framerate", "60", "-video_size",
                                   "1920x1080", "-i", xvfb.display(), "-t", std::to_string(seconds), "-c:v", "libx264",
                                   "-preset", "superfast", "-tune", "zerolatency", "-b:v", "30M", "-maxrate", "30M",
                                   "-bufsize", "60M", "-g", "120", "-pix_fmt", "yuv420p", out};
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  double ff_cpu = -1;
  long ff_frames = -1;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, cargv.data(), environ) == 0) {
    int st = 0;
    rusage r{};
    wait4(pid, &st, 0, &r);
    ff_cpu = cpu_seconds(r);
    auto probe = fakes::PulseServer::run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                          "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", out});
    if (probe.status == 0) ff_frames = std::atol(probe.out.c_str());
  }
  painting = false;
  painter.join();
  std::filesystem::remove_all(dir);

  const double expected = 60.0 * seconds;
  std::printf("replay buffer, 1920x1080 at 60 fps, libx264 superfast 30 Mbit/s, %d s:\n", seconds);
  std::printf("  pelko-clips    cpu %.3f s per captured s, frames %llu of %.0f (dropped %.0f), "
              "memory %.1f MiB per buffered s, save latency %.3f s\n",
              cpu / seconds, static_cast<unsigned long long>(frames), expected,
              std::max(0.0, expected - static_cast<double>(frames)), buffered > 0 ? rss / 1024.0 / buffered : 0.0,
              save_latency);
  std::printf("  ffmpeg x11grab cpu %.3f s per captured s, frames %ld of %.0f (dropped %.0f)\n", ff_cpu / seconds,
              ff_frames, expected, std::max(0.0, expected - static_cast<double>(ff_frames)));
  return 0;
}
