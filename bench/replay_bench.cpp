// The replay buffer at 1080p60 beside `ffmpeg -f x11grab` with the same libx264
// settings, in one run on a private Xvfb. The picture moves at a true 60 fps: testsrc2
// frames rendered beforehand by the ffmpeg CLI, put with MIT-SHM on a full-screen window
// by a painter process on an absolute 60 Hz clock, waiting for the server after each.
//
// Prints for each: CPU per captured second, achieved video bitrate, frames captured of
// frames painted, resident memory growth per buffered second; then the save latency of
// the full window beside what the disk alone takes to write and sync as many bytes (a
// save syncs its clip before publishing it), and what a still screen costs (CPU, save
// latency, clip length). Where the save's time goes (the encoder's last pictures, mux,
// writes, sync, thumbnail) comes from the program's own debug lines, and what each stage
// of the frame path costs per frame from a short encode of the same pictures beside it,
// what the encoder costs at each of its speed steps, and what ffmpeg's libx264 costs alone
// on the same pictures.
//
//   pelko_replay_bench [window seconds = 60] [ffmpeg seconds = 20] [still seconds = 10] [busy processes = 0]
//                      [rounds = 3]
//   taskset -c 0,1 pelko_replay_bench    (every child inherits the CPU set)
// Busy processes spin for the whole run, beside both ffmpeg and the buffer. The whole-run
// CPU figures include each side's start; the machine's load drifts between two runs that
// long, so the comparison is then made again in rounds that take turns at going first,
// each side measured for ffmpeg's seconds from 2 s after its start: each pair, and the
// medians with the least and largest ratio.
//
//   pelko_replay_bench soak [minutes = 60] [save every s = 180] [window s = 30] [fps = 30] [Mbit/s = 8]
// runs the buffer that long with desktop audio (a tone on a private audio server), asks a
// save on that period (the last one just before stopping), prints the resident size after
// each save and at the end, and checks every clip: an MP4 with video and audio about one
// to two windows long.
//
//   pelko_replay_bench av [seconds = 12]
// paints a white flash and plays a beep into the private audio server's default sink,
// both starting on the same whole second of the monotonic clock, and prints for a
// replay clip, a recording and `ffmpeg -f x11grab` + `-f pulse` the picture onset minus
// the sound onset per flash (mean, min, max in ms).
//
//   pelko_replay_bench sound [seconds = 20] [rounds = 3]
// a still screen with a tone on the private audio server: prints the CPU of
// `ffmpeg -f pulse -i <monitor> -c:a aac -b:a 192k -f null -` and of the replay buffer
// capturing the desktop sound, each in its steady state (from 2 s after its start, the
// buffer once its window is full), one after the other, in rounds that take turns at which goes first: each pair with
// the buffer's threads in that round (a still screen's key frame every window falls in some rounds only), the
// medians, and the buffer's threads over all rounds.
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <pulse/simple.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "base/log.h"
#include "fakes/pulse_server.h"
#include "e2e/session_replies.h"
#include "fakes/xvfb.h"
#include "engine/media/libav/transcode.h"
#include "engine/media/video_encoder.h"
#include "features/session/sessions.h"
#include "rpc/session.h"
#include "features/settings/settings.h"

using namespace pelko;
using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 60;
constexpr int kBitrateMbps = 30;
constexpr int kFrames = 30;  // half a second of testsrc2, looped
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 4;
constexpr double kFleeting = 0.004;  // a quarter of a frame's time on screen

double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double self_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return cpu_seconds(r);
}

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// A size line of /proc/self/status ("VmRSS:", "VmHWM:") in KiB.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return 0;
}

long rss_kib() { return status_kib("VmRSS:"); }
long rss_peak_kib() { return status_kib("VmHWM:"); }

// Shared with the painter process.
struct PainterState {
  std::atomic<std::uint64_t> painted{0};
  // Frames replaced by the next within kFleeting of being drawn (a late painter catching up):
  // no grab that waits for the server's change report can see those.
  std::atomic<std::uint64_t> fleeting{0};
  std::atomic<bool> still{false};
  std::atomic<bool> ready{false};
};

// A painter child's connection and its mapped full-screen window (exits when there is no display).
struct PaintTarget {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_window_t window = 0;
  xcb_gcontext_t gc = 0;
};

PaintTarget open_paint_target(const std::string& display, int width, int height) {
  PaintTarget t;
  t.c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(t.c)) _exit(2);
  t.screen = xcb_setup_roots_iterator(xcb_get_setup(t.c)).data;
  t.window = xcb_generate_id(t.c);
  const std::uint32_t override_redirect = 1;
  xcb_create_window(t.c, XCB_COPY_FROM_PARENT, t.window, t.screen->root, 0, 0, static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, t.screen->root_visual,
                    XCB_CW_OVERRIDE_REDIRECT, &override_redirect);
  xcb_map_window(t.c, t.window);
  t.gc = xcb_generate_id(t.c);
  xcb_create_gc(t.c, t.gc, t.window, 0, nullptr);
  return t;
}

// The painter's body (a forked child, so its CPU is not the buffer's): frames into one
// SHM segment, then one put per 1/60 s on the absolute clock.
[[noreturn]] void paint(const std::string& display, const std::string& frames_file, PainterState& state) {
  auto [c, screen, window, gc] = open_paint_target(display, kWidth, kHeight);
  const int shmid = shmget(IPC_PRIVATE, kFrameBytes * kFrames, IPC_CREAT | 0600);
  if (shmid < 0) _exit(3);
  auto* pixels = static_cast<std::uint8_t*>(shmat(shmid, nullptr, 0));
  std::ifstream in(frames_file, std::ios::binary);
  in.read(reinterpret_cast<char*>(pixels), static_cast<std::streamsize>(kFrameBytes * kFrames));
  const xcb_shm_seg_t segment = xcb_generate_id(c);
  xcb_shm_attach(c, segment, static_cast<std::uint32_t>(shmid), 1);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  shmctl(shmid, IPC_RMID, nullptr);
  state.ready = true;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  std::uint64_t n = 0;
  double drawn = 0;  // when the server had drawn the last put
  for (;;) {
    next.tv_nsec += 1'000'000'000 / kFps;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    if (state.still) continue;
    if (n > 0 && now_s() - drawn < kFleeting) ++state.fleeting;
    xcb_shm_put_image(c, window, gc, kWidth, kHeight, 0, 0, kWidth, kHeight, 0, 0, screen->root_depth,
                      XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment, static_cast<std::uint32_t>((n % kFrames) * kFrameBytes));
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the server has drawn it
    drawn = now_s();
    ++n;
    state.painted = n;
  }
}

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

// ffmpeg's encoder flags at the buffer's settings; the bitrate follows them.
constexpr const char* kPeerEncoder[] = {"-c:v",        "libx264",  "-preset", "superfast", "-tune",
                                        "zerolatency", "-pix_fmt", "yuv420p", "-b:v"};

// `ffmpeg -f x11grab` of the display at 60 fps, then `inputs` (more inputs, a length),
// libx264 superfast zerolatency yuv420p at `rate`, then `outputs` (options and the file).
std::vector<std::string> ffmpeg_x11grab(const std::string& display, int width, int height,
                                        std::vector<std::string> inputs, const std::string& rate,
                                        const std::vector<std::string>& outputs) {
  std::vector<std::string> args{"ffmpeg",
                                "-nostdin",
                                "-v",
                                "error",
                                "-y",
                                "-f",
                                "x11grab",
                                "-framerate",
                                "60",
                                "-video_size",
                                fmt::format("{}x{}", width, height),
                                "-i",
                                display};
  args.insert(args.end(), inputs.begin(), inputs.end());
  args.insert(args.end(), std::begin(kPeerEncoder), std::end(kPeerEncoder));
  args.push_back(rate);
  args.insert(args.end(), outputs.begin(), outputs.end());
  return args;
}

std::string capture(const std::vector<std::string>& argv) {
  auto r = fakes::PulseServer::run(argv);
  return r.status == 0 ? r.out : std::string();
}

double probe_number(const std::string& file, const std::string& entry) {
  auto out = capture(
      {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", entry, "-of", "default=nw=1:nk=1", file});
  return out.empty() ? -1 : std::atof(out.c_str());
}

// Distinct pictures in a file: a repeated grab decodes to the same picture.
long distinct_frames(const std::string& file) {
  auto out = capture({"ffmpeg", "-v", "error", "-i", file, "-an", "-f", "framemd5", "-"});
  std::set<std::string> hashes;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    hashes.insert(line.substr(line.rfind(',') + 1));
  }
  return static_cast<long>(hashes.size());
}

// The name and CPU seconds (user + system) of a process or thread from its stat file.
std::optional<std::pair<std::string, double>> stat_cpu(const std::filesystem::path& stat_file) {
  std::ifstream stat(stat_file);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 > text.size()) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::atol(field.c_str());
  return std::pair{text.substr(open + 1, close - open - 1),
                   static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK))};
}

// CPU seconds per thread name of this process (threads of one name summed).
std::map<std::string, double> cpu_by_thread_name() {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec))
    if (auto named = stat_cpu(task.path() / "stat")) out[named->first] += named->second;
  return out;
}

// How much each thread name's count grew between two readings (a name new since the
// first reading counts from nothing), added to `into`.
template <typename Count>
void add_growth(const std::map<std::string, Count>& before, const std::map<std::string, Count>& after,
                std::map<std::string, Count>& into) {
  for (const auto& [name, count] : after) {
    const auto was = before.find(name);
    into[name] += count - (was == before.end() ? Count{} : was->second);
  }
}

// " name rate, ..." for each thread name whose count grew by at least `least` a second
// between two readings `elapsed` s apart, the rate written by `write`.
template <typename Count, typename Write>
std::string per_thread_rates(const std::map<std::string, Count>& before, const std::map<std::string, Count>& after,
                             double elapsed, double least, Write write) {
  std::map<std::string, Count> grown;
  add_growth(before, after, grown);
  std::string each;
  for (const auto& [name, count] : grown) {
    const double rate = static_cast<double>(count) / elapsed;
    if (rate >= least) each += " " + name + " " + write(rate) + ",";
  }
  if (!each.empty()) each.pop_back();
  return each;
}

// What each thread name used between two readings, in % of a core over `elapsed` s.
std::string thread_shares(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
                          double elapsed) {
  return per_thread_rates(before, after, elapsed, 0.0005,
                          [](double used) { return fmt::format("{:.2f} %", used * 100); });
}

struct SaveTiming {
  double wall = -1;
  double cpu = -1;                  // the save thread's, as the program logs it
  std::vector<std::string> detail;  // the program's debug lines on where the time went
};

// The objects a session needs, built as the program's context builds them. The
// settings store reads XDG_CONFIG_HOME: make one after setting it.
struct BenchSessions {
  settings::SettingsStore store;
  session::SoundCues sound_cues{store};
  audio::LevelMap audio_levels;
  session::Sessions sessions{store, session::media_encoder_factory(std::make_shared<media::HardwareProbe>()),
                             session::system_session_clock(), sound_cues, audio_levels};
};

// Runs `body` with the program's log lines (up to `filter`) going to a file instead of
// standard error, and returns those that contain one of `keys`.
template <typename Body>
std::vector<std::string> logged_lines(const char* filter, std::initializer_list<const char*> keys, Body body) {
  char path[] = "/tmp/pelko-bench-log-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    body();
    return {};
  }
  std::fflush(stderr);
  const int saved = dup(2);
  dup2(fd, 2);
  log::install(filter, log::Style::Never);
  body();
  log::install_from_environment();
  std::fflush(stderr);
  dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    for (const char* key : keys)
      if (line.find(key) != std::string::npos) {
        const auto at = line.find("pelko_clips_lib: ");
        lines.push_back(at == std::string::npos ? line : line.substr(0, 24) + line.substr(at + 15));
        break;
      }
  ::unlink(path);
  return lines;
}

SaveTiming wait_for_save(session::Sessions& sessions, const nlohmann::json& before) {
  SaveTiming timing;
  timing.detail = logged_lines("pelko_clips_lib=debug", {"muxed in", "synced in", "clip of"}, [&] {
    const double start = now_s();
    if (!sessions.request_replay_save()) return;
    for (int i = 0; i < 12000; ++i) {
      auto st = replies::replay_status(sessions);
      if (st["saving"] == false && st["lastSaved"].is_string() && st["lastSaved"] != before["lastSaved"]) {
        timing.wall = now_s() - start;
        return;
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  // From the program's own line: reading every thread's stat while the save runs would
  // take CPU from the save it measures.
  constexpr std::string_view kRan = "the save thread ran ";
  for (const auto& line : timing.detail)
    if (const auto at = line.find(kRan); at != std::string::npos)
      timing.cpu = std::atof(line.c_str() + at + kRan.size());
  return timing;
}

// Processes that spin on the CPU set this one has, stopped by their pids.
class Burners {
 public:
  explicit Burners(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        volatile unsigned long spins = 0;
        for (;;) spins = spins + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Burners() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  Burners(const Burners&) = delete;
  Burners& operator=(const Burners&) = delete;

 private:
  std::vector<pid_t> pids_;
};

double thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What the frame path's stages cost per frame, in ms of CPU: the send (conversion to
// I420 and queueing, on the sender's thread) and the encode (the transcode thread and
// libx264's), over the same pictures at the buffer's settings, fed in small steps so that
// none is dropped and the encoder keeps its first preset.
struct StageCosts {
  double send_ms = -1;
  double encode_ms = -1;
};

// The buffer's picture settings.
media::VideoEncoderSettings bench_video() {
  media::VideoEncoderSettings video;
  video.width = kWidth;
  video.height = kHeight;
  video.frame_rate = kFps;
  video.bitrate = kBitrateMbps * 1'000'000;
  return video;
}

StageCosts stage_costs(const std::vector<std::uint8_t>& frames, int count) {
  const media::VideoEncoderSettings video = bench_video();
  media::AudioEncoderSettings audio;
  audio.disabled = true;
  auto encoder = media::create_packet_encoder(video, audio, [](std::shared_ptr<media::EncodedPacket>) {});
  if (!encoder) return {};
  const double process0 = self_cpu();
  double sending = 0;
  for (int i = 0; i < count; ++i) {
    const double t0 = thread_cpu();
    const std::span<const std::uint8_t> picture(frames.data() + (static_cast<std::size_t>(i) % kFrames) * kFrameBytes,
                                                kFrameBytes);
    (void)encoder->encoder.send_frame_buffer(picture, static_cast<std::int64_t>(i) * 10'000'000 / kFps);
    sending += thread_cpu() - t0;
    if (i % 3 == 2) (void)encoder->encoder.drain_point()(std::chrono::seconds(30));
  }
  (void)encoder->encoder.finish();
  const double total = self_cpu() - process0;
  if (encoder->encoder.frames_dropped() > 0) std::fprintf(stderr, "stage costs: pictures were dropped\n");
  return {sending / count * 1000, (total - sending) / count * 1000};
}

// What libx264 costs per frame at each speed step, in ms of CPU (its threads and the
// calling one), and the bitrate it reaches, over the same pictures converted beforehand.
struct StepCost {
  std::string name;
  double encode_ms = -1;
  double mbps = -1;
};

std::vector<StepCost> step_costs(const std::vector<std::uint8_t>& frames, int count) {
  const media::VideoEncoderSettings video = bench_video();
  media::AudioEncoderSettings audio;
  audio.disabled = true;
  std::vector<AVFrame*> pictures;
  for (int i = 0; i < kFrames; ++i) {
    AVFrame* picture = av_frame_alloc();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = kWidth;
    picture->height = kHeight;
    if (av_frame_get_buffer(picture, 32) < 0) return {};
    media::detail::convert_bgra(frames.data() + static_cast<std::size_t>(i) * kFrameBytes, kWidth * 4, kWidth, kHeight,
                                *picture, kWidth, kHeight);
    pictures.push_back(picture);
  }
  std::vector<StepCost> costs;
  for (int step = 0;; ++step) {
    std::uint64_t bytes = 0;
    auto backend = media::detail::open_libav_backend(
        video, audio, media::PacketSink([&](std::shared_ptr<media::EncodedPacket> p) { bytes += p->data.size(); }));
    if (!backend) break;
    StepCost cost{"preset superfast"};
    bool reached = true;
    for (int i = 0; i < step && reached; ++i) {
      auto name = (*backend)->change_speed(1, false);
      reached = name.has_value();
      if (reached) cost.name = *name;
    }
    if (!reached || !(*backend)->start()) break;
    bytes = 0;
    const double cpu0 = self_cpu();
    for (int i = 0; i < count; ++i) {
      AVFrame& picture = *pictures[static_cast<std::size_t>(i) % pictures.size()];
      picture.pict_type = AV_PICTURE_TYPE_NONE;
      if (!(*backend)->write_video(picture, static_cast<std::int64_t>(i) * 10'000'000 / kFps)) break;
    }
    (void)(*backend)->end_video();
    cost.encode_ms = (self_cpu() - cpu0) / count * 1000;
    cost.mbps = static_cast<double>(bytes) * 8 / (static_cast<double>(count) / kFps) / 1e6;
    costs.push_back(std::move(cost));
  }
  for (AVFrame* picture : pictures) av_frame_free(&picture);
  return costs;
}

// What the disk alone takes to write `bytes` into `folder` and sync them: the floor under
// a save, which writes its clip and syncs it before it is published.
double disk_floor(const std::filesystem::path& folder, std::uintmax_t bytes) {
  const auto path = folder / "disk-floor.bin";
  std::vector<unsigned char> block(std::size_t{1} << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
  const double start = now_s();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  bool ok = true;
  for (std::uintmax_t done = 0; ok && done < bytes;) {
    const auto n = static_cast<std::size_t>(std::min<std::uintmax_t>(block.size(), bytes - done));
    const ssize_t w = ::write(fd, block.data(), n);
    ok = w > 0;
    done += ok ? static_cast<std::uintmax_t>(w) : 0;
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  const double took = now_s() - start;
  std::filesystem::remove(path);
  return ok ? took : -1;
}

// The cores this process may run on (taskset narrows them).
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set))
                                                     : std::thread::hardware_concurrency();
}

int arg(int argc, char** argv, int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; }

// A fresh folder for one run under the temporary folder, with its clips folder; every
// way out of the run removes it.
class RunDir {
 public:
  explicit RunDir(const std::string& mode)
      : path_(std::filesystem::temp_directory_path() / ("pelko-" + mode + "-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(path_ / "clips");
  }
  RunDir(const RunDir&) = delete;
  RunDir& operator=(const RunDir&) = delete;
  ~RunDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Renders the testsrc2 loop into a file for the painter; false (and said) when ffmpeg could not.
bool render_frames(const std::string& frames_file) {
  (void)capture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc2=size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) + ":rate=60", "-frames:v",
                 std::to_string(kFrames), "-pix_fmt", "bgra", "-f", "rawvideo", frames_file});
  std::error_code ec;
  if (std::filesystem::file_size(frames_file, ec) == kFrameBytes * kFrames) return true;
  std::fprintf(stderr, "could not render the testsrc2 frames\n");
  return false;
}

// A forked painter putting the frames on the display; stopped by its pid.
class Painter {
 public:
  Painter(const std::string& display, const std::string& frames_file) {
    state_ = static_cast<PainterState*>(
        mmap(nullptr, sizeof(PainterState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (state_) PainterState();
    pid_ = fork();
    if (pid_ == 0) paint(display, frames_file, *state_);
    while (!state_->ready) std::this_thread::sleep_for(10ms);
  }
  ~Painter() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;
  PainterState& state() { return *state_; }

 private:
  PainterState* state_ = nullptr;
  pid_t pid_ = -1;
};

int soak(int argc, char** argv) {
  const int minutes = arg(argc, argv, 2, 60);
  const int period = std::max(arg(argc, argv, 3, 180), 5);
  const int window = std::max(arg(argc, argv, 4, 30), 5);
  const int fps = arg(argc, argv, 5, 30);
  const int mbps = arg(argc, argv, 6, 8);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const RunDir run_dir("soak");
  const std::filesystem::path& dir = run_dir.path();
  const std::string frames_file = (dir / "testsrc2.bgra").string();
  if (!render_frames(frames_file)) return 1;
  fakes::PulseServer pulse;
  if (!pulse.ok()) {
    std::fprintf(stderr, "audio server: %s\n", pulse.error().c_str());
    return 1;
  }
  const pid_t player = pulse.start_player({.frequency_hz = 440, .amplitude = 0.3, .seconds = minutes * 60.0 + 120});
  if (player <= 0 || !pulse.wait_for_sink_input(player)) {
    std::fprintf(stderr, "no tone player\n");
    return 1;
  }
  fakes::Xvfb xvfb(kWidth, kHeight);
  fakes::ScopedDisplay display(xvfb.display());
  Painter painter(xvfb.display(), frames_file);
  std::filesystem::remove(frames_file);
  std::this_thread::sleep_for(500ms);

  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  auto s = settings::default_settings();
  s.clip_directory = (dir / "clips").string();
  s.fps = static_cast<std::uint32_t>(fps);
  s.bitrate_mbps = static_cast<std::uint32_t>(mbps);
  s.replay_seconds = static_cast<std::uint32_t>(window);
  s.sound_cues = false;
  BenchSessions bench;
  if (auto saved = bench.store.save(s); !saved) {
    std::fprintf(stderr, "settings: %s\n", saved.error().c_str());
    return 1;
  }

  std::printf(
      "soak: %d min, a save every %d s, %d s window, 1920x1080 testsrc2 at %d fps, %d Mbit/s, desktop audio, "
      "%u cores\n",
      minutes, period, window, fps, mbps, usable_cores());
  const long rss_start = rss_kib();
  const double cpu_start = self_cpu();
  auto started = replies::start_replay(bench.sessions, "display:1");
  if (!started) {
    std::fprintf(stderr, "start_replay: %s\n", rpc::start_error_text(started.error()).c_str());
    return 1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  // Says when the peak rises by a lot, and the buffer's state then.
  std::atomic<bool> watching{true};
  std::thread watch([&] {
    long reported = rss_peak_kib();
    while (watching) {
      std::this_thread::sleep_for(100ms);
      const long peak = rss_peak_kib();
      if (peak < reported + 32 * 1024) continue;
      reported = peak;
      auto st = replies::replay_status(bench.sessions);
      std::printf("  peak rose to %.1f MiB at %.1f s (RSS now %.1f MiB, held %.1f MiB, %llu frames)\n", peak / 1024.0,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), rss_kib() / 1024.0,
                  st["bytes"].get<double>() / 1048576.0,
                  static_cast<unsigned long long>(st["frames"].get<std::uint64_t>()));
    }
  });
  const int saves = minutes * 60 / period;
  int accepted = 0;
  int served = 0;
  for (int i = 1; i <= saves; ++i) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(i * period));
    auto before = replies::replay_status(bench.sessions);
    const bool ok = bench.sessions.request_replay_save().has_value();
    accepted += ok ? 1 : 0;
    if (i == saves) {
      // The last save is asked a moment before stopping: it must still be written.
      std::printf("  save %2d at %5.0f s: %s, held %.1f MiB, then stop at once\n", i,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                  ok ? "accepted" : "refused", before["bytes"].get<double>() / 1048576.0);
      break;
    }
    std::string clip;
    for (int k = 0; ok && k < 15000 && clip.empty(); ++k) {
      auto st = replies::replay_status(bench.sessions);
      if (st["saving"] == false && st["lastSaved"].is_string() && st["lastSaved"] != before["lastSaved"])
        clip = st["lastSaved"];
      else
        std::this_thread::sleep_for(2ms);
    }
    served += clip.empty() ? 0 : 1;
    std::printf("  save %2d at %5.0f s: %s, held %.1f MiB (%.1f s), RSS %.1f MiB (+%.1f), peak %.1f MiB\n", i,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                !ok            ? "refused"
                : clip.empty() ? "accepted, no clip yet"
                               : "written",
                before["bytes"].get<double>() / 1048576.0, before["bufferedSecs"].get<double>(), rss_kib() / 1024.0,
                (rss_kib() - rss_start) / 1024.0, rss_peak_kib() / 1024.0);
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = self_cpu() - cpu_start;
  const long rss_running = rss_kib();
  (void)bench.sessions.stop_replay();
  watching = false;
  watch.join();
  std::this_thread::sleep_for(3s);
  std::printf("  end: RSS %.1f MiB before stop (+%.1f), %.1f MiB after, peak %.1f MiB; cpu %.3f s per s\n",
              rss_running / 1024.0, (rss_running - rss_start) / 1024.0, rss_kib() / 1024.0, rss_peak_kib() / 1024.0,
              cpu / elapsed);
  bench.sessions.stop_at_exit();

  int clips = 0;
  int valid = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "clips")) {
    if (entry.path().extension() != ".mp4") continue;
    ++clips;
    auto out = capture(
        {"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", entry.path().string()});
    auto probe = nlohmann::json::parse(out, nullptr, false);
    double video = -1, audio = -1, total = -1;
    if (probe.is_object()) {
      total = std::atof(probe["format"].value("duration", "-1").c_str());
      for (const auto& st : probe["streams"]) {
        const double d = std::atof(st.value("duration", "-1").c_str());
        if (st.value("codec_type", "") == "video") video = d;
        if (st.value("codec_type", "") == "audio") audio = d;
      }
    }
    const bool good =
        video >= window - 1.0 && video <= 2.0 * window + 1.0 && audio > 0 && std::abs(video - audio) < 2.0 / fps + 0.05;
    valid += good ? 1 : 0;
    std::printf("  clip %s: %s, %.2f s (video %.2f s, audio %.2f s)\n", entry.path().filename().c_str(),
                good ? "valid" : "INVALID", total, video, audio);
  }
  std::printf("  saves: %d asked, %d accepted, %d served before the next, %d clips written, %d valid\n", saves,
              accepted, served, clips, valid);
  return 0;
}

// ---- sound and picture in step ---------------------------------------------

constexpr int kAvWidth = 1280;
constexpr int kAvHeight = 720;
constexpr std::int64_t kFlashNs = 100'000'000;  // flash and beep length
constexpr std::uint32_t kBeepRate = 48000;

std::int64_t mono_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

struct FlashState {
  std::atomic<bool> ready{false};
  std::atomic<std::int64_t> epoch{0};    // flash k starts at epoch + k s
  std::atomic<std::int64_t> late_ns{0};  // summed lateness of the drawn flashes
  std::atomic<std::int64_t> flashes{0};
};

void sleep_until_ns(std::int64_t t) {
  timespec ts{static_cast<time_t>(t / 1'000'000'000), static_cast<long>(t % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {}
}

// A full-screen window, dark, white for kFlashNs from every whole second after the epoch.
[[noreturn]] void paint_flashes(const std::string& display, FlashState& state) {
  auto [c, screen, window, gc] = open_paint_target(display, kAvWidth, kAvHeight);
  const std::size_t bytes = std::size_t{kAvWidth} * kAvHeight * 4;
  const int shmid = shmget(IPC_PRIVATE, bytes * 2, IPC_CREAT | 0600);
  if (shmid < 0) _exit(3);
  auto* pixels = static_cast<std::uint8_t*>(shmat(shmid, nullptr, 0));
  std::memset(pixels, 16, bytes);
  std::memset(pixels + bytes, 235, bytes);
  const xcb_shm_seg_t segment = xcb_generate_id(c);
  xcb_shm_attach(c, segment, static_cast<std::uint32_t>(shmid), 1);
  auto put = [&](bool white) {
    xcb_shm_put_image(c, window, gc, kAvWidth, kAvHeight, 0, 0, kAvWidth, kAvHeight, 0, 0, screen->root_depth,
                      XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment, white ? static_cast<std::uint32_t>(bytes) : 0);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // drawn
  };
  put(false);
  shmctl(shmid, IPC_RMID, nullptr);
  state.ready = true;
  while (state.epoch == 0) std::this_thread::sleep_for(1ms);
  for (std::int64_t k = 0;; ++k) {
    const std::int64_t at = state.epoch + k * 1'000'000'000;
    sleep_until_ns(at);
    put(true);
    state.late_ns += mono_ns() - at;
    ++state.flashes;
    sleep_until_ns(at + kFlashNs);
    put(false);
  }
}

// Plays silence with a 1 kHz beep of kFlashNs from every whole second after the epoch
// into the default sink. Each 5 ms block is placed by the stream's reported latency:
// its first sample is heard at now + latency.
class Beeper {
 public:
  explicit Beeper(std::int64_t epoch) : epoch_(epoch) {
    thread_ = std::thread([this] { run(); });
  }
  ~Beeper() {
    stop_ = true;
    thread_.join();
  }
  Beeper(const Beeper&) = delete;
  Beeper& operator=(const Beeper&) = delete;
  bool ok() const { return ok_; }
  double mean_latency_ms() const {
    return blocks_ ? latency_us_.load() / 1000.0 / static_cast<double>(blocks_.load()) : -1;
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "bench:beep");
    const pa_sample_spec spec{PA_SAMPLE_S16LE, kBeepRate, 1};
    const std::uint32_t block = kBeepRate / 200;
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = block * 2 * 4;
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = block * 2;
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    pa_simple* s =
        pa_simple_new(nullptr, "pelko-bench", PA_STREAM_PLAYBACK, nullptr, "beep", &spec, nullptr, &attr, &error);
    if (!s) {
      ok_ = false;
      return;
    }
    std::vector<std::int16_t> samples(block);
    while (!stop_) {
      const pa_usec_t latency = pa_simple_get_latency(s, &error);
      const std::int64_t heard_at = mono_ns() + static_cast<std::int64_t>(latency) * 1000;
      latency_us_ = latency_us_.load() + static_cast<double>(latency);
      ++blocks_;
      for (std::uint32_t i = 0; i < block; ++i) {
        const std::int64_t since = heard_at + std::int64_t{i} * 1'000'000'000 / kBeepRate - epoch_;
        const std::int64_t into = since >= 0 ? since % 1'000'000'000 : kFlashNs;
        samples[i] =
            into < kFlashNs
                ? static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(into) / 1e9))
                : 0;
      }
      if (pa_simple_write(s, samples.data(), samples.size() * 2, &error) < 0) break;
    }
    pa_simple_free(s);
  }

  std::int64_t epoch_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ok_{true};
  std::atomic<double> latency_us_{0};
  std::atomic<std::uint64_t> blocks_{0};
  std::thread thread_;
};

// (time, value) per decoded frame of a lavfi graph over the file, read by ffprobe.
std::vector<std::pair<double, double>> probe_series(const std::string& graph, const std::string& tag) {
  auto out = capture({"ffprobe", "-v", "error", "-f", "lavfi", "-i", graph, "-show_entries",
                      "frame=pts_time:frame_tags=" + tag, "-of", "csv=p=0"});
  std::vector<std::pair<double, double>> series;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    series.emplace_back(std::atof(line.c_str()), std::atof(line.c_str() + comma + 1));
  }
  return series;
}

// Times at which the value rises above `threshold` after at least `quiet` s below it.
std::vector<double> onsets(const std::vector<std::pair<double, double>>& series, double threshold, double quiet) {
  std::vector<double> out;
  double last_high = -1e9;
  for (const auto& [t, v] : series) {
    if (v <= threshold) continue;
    if (t - last_high > quiet) out.push_back(t);
    last_high = t;
  }
  return out;
}

// Picture onset minus sound onset per flash, for one file (a plain name: lavfi parses it).
void print_offsets(const char* label, const std::filesystem::path& file) {
  const auto video =
      onsets(probe_series("movie=" + file.string() + ",signalstats", "lavfi.signalstats.YAVG"), 128, 0.3);
  const auto audio = onsets(probe_series("amovie=" + file.string() + ",asetnsamples=n=48:p=0,astats=metadata=1:reset=1",
                                         "lavfi.astats.Overall.Peak_level"),
                            -20, 0.3);
  std::vector<double> offsets;
  std::size_t cut = 0;
  for (double v : video) {
    // A flash already on when the file begins has the file's start as its onset, and
    // the sound its first whole audio frame's: that pair times the cut, not the flash.
    if (v < 0.05) {
      ++cut;
      continue;
    }
    const auto nearest = std::min_element(audio.begin(), audio.end(),
                                          [v](double a, double b) { return std::abs(a - v) < std::abs(b - v); });
    if (nearest != audio.end() && std::abs(*nearest - v) < 0.45) offsets.push_back((v - *nearest) * 1000);
  }
  if (offsets.empty()) {
    std::printf("  %-16s no flash paired with a beep (%zu flashes, %zu beeps seen)\n", label, video.size(),
                audio.size());
    return;
  }
  double sum = 0;
  for (double o : offsets) sum += o;
  std::string each;
  for (double o : offsets) each += fmt::format(" {:+.0f}", o);
  std::printf(
      "  %-16s picture - sound %+6.1f ms mean, %+6.1f min, %+6.1f max over %zu flashes (%zu flashes, %zu "
      "beeps seen, %zu on at the start):%s\n",
      label, sum / static_cast<double>(offsets.size()), *std::min_element(offsets.begin(), offsets.end()),
      *std::max_element(offsets.begin(), offsets.end()), offsets.size(), video.size(), audio.size(), cut, each.c_str());
}

int av_sync(int argc, char** argv) {
  const int seconds = std::max(arg(argc, argv, 2, 12), 4);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const RunDir run_dir("av");
  const std::filesystem::path& dir = run_dir.path();
  fakes::PulseServer pulse;
  if (!pulse.ok()) {
    std::fprintf(stderr, "audio server: %s\n", pulse.error().c_str());
    return 1;
  }
  fakes::Xvfb xvfb(kAvWidth, kAvHeight);
  fakes::ScopedDisplay display(xvfb.display());
  auto* state = static_cast<FlashState*>(
      mmap(nullptr, sizeof(FlashState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (state) FlashState();
  const pid_t painter = fork();
  if (painter == 0) paint_flashes(xvfb.display(), *state);
  while (!state->ready) std::this_thread::sleep_for(10ms);
  const std::int64_t epoch = (mono_ns() / 1'000'000'000 + 2) * 1'000'000'000;
  state->epoch = epoch;
  int result = 0;
  {
    Beeper beeper(epoch);
    std::this_thread::sleep_for(2500ms);
    if (!beeper.ok()) {
      std::fprintf(stderr, "could not open the beep's playback stream\n");
      result = 1;
    }

    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    auto s = settings::default_settings();
    s.clip_directory = (dir / "clips").string();
    s.fps = 60;
    s.bitrate_mbps = 8;
    s.replay_seconds = static_cast<std::uint32_t>(seconds - 2);
    s.sound_cues = false;
    BenchSessions bench;
    if (auto saved = bench.store.save(s); !saved) {
      std::fprintf(stderr, "settings: %s\n", saved.error().c_str());
      result = 1;
    }

    // ffmpeg's grabbers, for reference.
    const auto grab = dir / "ffmpeg.mp4";
    pid_t ffmpeg = spawn(ffmpeg_x11grab(xvfb.display(), kAvWidth, kAvHeight,
                                        {"-f", "pulse", "-i", "out.monitor", "-t", std::to_string(seconds)}, "8M",
                                        {"-c:a", "aac", grab.string()}));
    if (ffmpeg > 0) waitpid(ffmpeg, nullptr, 0);

    // A replay clip.
    std::filesystem::path clip;
    if (auto started = replies::start_replay(bench.sessions, "display:1"); started) {
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      auto before = replies::replay_status(bench.sessions);
      if (wait_for_save(bench.sessions, before).wall >= 0)
        clip = replies::replay_status(bench.sessions)["lastSaved"].get<std::string>();
      (void)bench.sessions.stop_replay();
    } else {
      std::fprintf(stderr, "start_replay: %s\n", rpc::start_error_text(started.error()).c_str());
    }

    // A recording.
    std::filesystem::path recording;
    if (auto started = replies::start_recording(bench.sessions, "display:1"); started) {
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      if (auto stopped = replies::stop_recording(bench.sessions); stopped)
        recording = (*stopped)["path"].get<std::string>();
    } else {
      std::fprintf(stderr, "start_recording: %s\n", rpc::start_error_text(started.error()).c_str());
    }
    bench.sessions.stop_at_exit();

    std::printf(
        "flash + beep once a second, %dx%d, 60 fps, %d s per file, %u cores; beep stream latency %.1f ms "
        "mean (subtracted), flashes drawn %.2f ms late on average\n",
        kAvWidth, kAvHeight, seconds, usable_cores(), beeper.mean_latency_ms(),
        state->flashes ? static_cast<double>(state->late_ns) / 1e6 / static_cast<double>(state->flashes.load()) : -1.0);
    std::error_code ec;
    for (const auto& [label, file] :
         {std::pair{"replay clip", clip}, std::pair{"recording", recording}, std::pair{"ffmpeg x11grab", grab}}) {
      if (file.empty() || !std::filesystem::exists(file)) {
        std::printf("  %-16s no file\n", label);
        continue;
      }
      const auto plain = dir / (std::string(label).substr(0, 3) + ".mp4");
      std::filesystem::copy_file(file, plain, std::filesystem::copy_options::overwrite_existing, ec);
      print_offsets(label, plain);
    }
  }
  kill(painter, SIGTERM);
  waitpid(painter, nullptr, 0);
  return result;
}

// ---- sound ------------------------------------------------------------------

// Context switches per thread name of this process (voluntary ones are its wakeups).
std::map<std::string, long> switches_by_thread_name() {
  std::map<std::string, long> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string name;
    long count = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) count = std::atol(line.c_str() + 24);
    }
    out[name] += count;
  }
  return out;
}

std::string wakeups_per_second(const std::map<std::string, long>& before, const std::map<std::string, long>& after,
                               double elapsed) {
  return per_thread_rates(before, after, elapsed, 0.5, [](double rate) { return fmt::format("{:.0f}", rate); });
}

// The samples of a WAV that write_tone wrote (after its 44-byte header); empty when unreadable.
std::vector<std::uint8_t> wav_samples(const std::filesystem::path& file) {
  constexpr std::size_t kHeader = 44;
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() <= kHeader) return {};
  bytes.erase(bytes.begin(), bytes.begin() + kHeader);
  return bytes;
}

// CPU seconds of this program's packet encoder taking `pcm` in 40 ms blocks, AAC at 192
// kbit/s, a second at a time (the encoder's queue holds two), and the bytes it made.
double encode_sound_here(const std::vector<std::uint8_t>& pcm, std::size_t& coded) {
  media::VideoEncoderSettings video;
  video.disabled = true;
  media::AudioEncoderSettings audio;
  audio.bitrate = 192000;
  audio.channel_count = 2;
  audio.sample_rate = 48000;
  const double cpu0 = self_cpu();
  coded = 0;
  auto encoder = media::create_packet_encoder(
      video, audio, [&coded](std::shared_ptr<media::EncodedPacket> packet) { coded += packet->data.size(); });
  if (!encoder) return -1;
  constexpr std::size_t kBlock = 48000 / 25 * 4;
  bool drained = true;
  for (std::size_t at = 0; drained && at < pcm.size(); at += kBlock) {
    (void)encoder->encoder.send_audio_buffer(std::span(pcm).subspan(at, std::min(kBlock, pcm.size() - at)));
    if ((at / kBlock) % 25 == 24) drained = encoder->encoder.drain_point()(10s);
  }
  // Finished on every path, so that no queued sound outlives a failed round.
  const bool finished = static_cast<bool>(encoder->encoder.finish());
  return drained && finished ? self_cpu() - cpu0 : -1;
}

// CPU seconds of an ffmpeg run to its end.
double ffmpeg_cpu(std::vector<std::string> args) {
  const pid_t ffmpeg = spawn(std::move(args));
  if (ffmpeg <= 0) return -1;
  int st = 0;
  rusage r{};
  wait4(ffmpeg, &st, 0, &r);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? cpu_seconds(r) : -1;
}

// ffmpeg's libx264 alone on the painter's pictures (`frames_file`) at the grab's settings,
// in ms of CPU per frame: from the pictures converted to yuv420p beforehand, beside ffmpeg
// only reading them.
double ffmpeg_encode_ms(const std::string& frames_file, int count, const std::vector<std::string>& encode_args) {
  const std::string yuv = frames_file + ".yuv";
  const std::string size = fmt::format("{}x{}", kWidth, kHeight);
  double ms = -1;
  if (ffmpeg_cpu({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", size, "-i",
                  frames_file, "-pix_fmt", "yuv420p", "-f", "rawvideo", yuv}) >= 0) {
    auto run = [&](const std::vector<std::string>& output) {
      std::vector<std::string> args{"ffmpeg",       "-nostdin", "-v", "error", "-f",        "rawvideo",
                                    "-pix_fmt",     "yuv420p",  "-s", size,    "-r",        std::to_string(kFps),
                                    "-stream_loop", "-1",       "-i", yuv,     "-frames:v", std::to_string(count)};
      args.insert(args.end(), output.begin(), output.end());
      args.insert(args.end(), {"-f", "null", "-"});
      return ffmpeg_cpu(std::move(args));
    };
    const double read = run({"-c:v", "wrapped_avframe"});
    const double encode = run(encode_args);
    if (read >= 0 && encode >= 0) ms = (encode - read) / count * 1000;
  }
  std::error_code ec;
  std::filesystem::remove(yuv, ec);
  return ms;
}

// The AAC encode alone: the same minute of tone through this program's encoder and
// through ffmpeg from a WAV file (beside ffmpeg only reading it, its start and input),
// alternating, the least of three rounds each, in % of a core per second of sound.
void encoder_alone(const std::filesystem::path& dir) {
  constexpr int kSeconds = 60;
  const auto wav = dir / "tone.wav";
  const auto pcm = fakes::PulseServer::write_tone(wav, {.frequency_hz = 440, .amplitude = 0.5, .seconds = kSeconds})
                       ? wav_samples(wav)
                       : std::vector<std::uint8_t>{};
  if (pcm.empty()) {
    std::fprintf(stderr, "could not write the tone\n");
    return;
  }
  auto ffmpeg = [&](const char* codec) {
    return ffmpeg_cpu(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", wav.string(), "-c:a", codec, "-b:a", "192k", "-f", "null", "-"});
  };
  // The least of the rounds that succeeded (a failed one is -1): none, and it stays -1.
  auto least = [](double& best, double cpu) {
    if (cpu >= 0 && (best < 0 || cpu < best)) best = cpu;
  };
  double ours = -1, ff = -1, ff_read = -1;
  std::size_t coded = 0;
  for (int round = 0; round < 3; ++round) {
    least(ours, encode_sound_here(pcm, coded));
    least(ff, ffmpeg("aac"));
    least(ff_read, ffmpeg("pcm_s16le"));
  }
  if (ours < 0 || ff < 0 || ff_read < 0) {
    std::fprintf(stderr, "encoder alone: every round failed on one side\n");
    return;
  }
  auto share = [](double cpu) { return cpu / kSeconds * 100; };
  std::printf("encoder alone, %d s of the tone, AAC 192 kbit/s, least of 3\n", kSeconds);
  std::printf("  this program's encoder      %.2f %% of a core per second of sound, %.1f kbit/s\n", share(ours),
              static_cast<double>(coded) * 8 / kSeconds / 1000);
  std::printf("  ffmpeg from a WAV           %.2f %% (%.2f %% of it reading the WAV without encoding)\n", share(ff),
              share(ff_read));
}

// Each side is measured from this long after its start: both pay their start-up once,
// and a window of the steady state is what a user's desktop pays all day. The buffer
// settles once its window is full too: until then its footage takes fresh memory.
constexpr auto kSoundSettle = 2s;
constexpr int kSoundReplaySeconds = 10;

// ffmpeg's share of a core from kSoundSettle after its start to its end; -1 when it failed.
double ffmpeg_settled_share(std::vector<std::string> args) {
  const pid_t ffmpeg = spawn(std::move(args));
  if (ffmpeg <= 0) return -1;
  std::this_thread::sleep_for(kSoundSettle);
  const auto early = stat_cpu(fmt::format("/proc/{}/stat", ffmpeg));
  const double t0 = now_s();
  int st = 0;
  rusage r{};
  wait4(ffmpeg, &st, 0, &r);
  const double elapsed = now_s() - t0;
  if (!early || !WIFEXITED(st) || WEXITSTATUS(st) != 0 || elapsed <= 0) return -1;
  return (cpu_seconds(r) - early->second) / elapsed;
}

// What the buffer's rounds used, summed over them.
struct BufferTotals {
  std::map<std::string, double> cpu_by_thread;
  std::map<std::string, long> switches_by_thread;
  double elapsed = 0;
  std::string problem;
  std::string round_threads;  // the last round's share per thread
};

// The replay buffer with the desktop sound for `seconds` after kSoundSettle: its share
// of a core; -1 when it did not start.
double buffer_share(BenchSessions& bench, int seconds, BufferTotals& totals) {
  auto started = replies::start_replay(bench.sessions, "display:1");
  if (!started) {
    std::fprintf(stderr, "start_replay: %s\n", rpc::start_error_text(started.error()).c_str());
    return -1;
  }
  std::this_thread::sleep_for(kSoundSettle + std::chrono::seconds(kSoundReplaySeconds));
  const auto threads_before = cpu_by_thread_name();
  const auto switches_before = switches_by_thread_name();
  const double cpu0 = self_cpu(), t0 = now_s();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double elapsed = now_s() - t0;
  const double cpu = (self_cpu() - cpu0) / elapsed;
  std::map<std::string, double> round;
  add_growth(threads_before, cpu_by_thread_name(), round);
  totals.round_threads = thread_shares({}, round, elapsed);
  add_growth({}, round, totals.cpu_by_thread);
  add_growth(switches_before, switches_by_thread_name(), totals.switches_by_thread);
  totals.elapsed += elapsed;
  if (const auto problem = replies::replay_status(bench.sessions)["problem"]; problem.is_string())
    totals.problem = problem.get<std::string>();
  (void)bench.sessions.stop_replay();
  return cpu;
}

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// A still 1920x1080 screen and a tone on the private audio server: ffmpeg's sound-only
// capture of the default output's monitor with AAC at 192 kbit/s, and the replay buffer
// with the desktop sound, each for `seconds` after it settled, `rounds` times, taking
// turns at going first (the machine's load drifts: a pair measured close together, and
// the median of the pairs, say more than one reading each).
int sound_cost(int argc, char** argv) {
  const int seconds = std::max(arg(argc, argv, 2, 20), 5);
  const int rounds = std::max(arg(argc, argv, 3, 3), 1);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const RunDir run_dir("sound");
  const std::filesystem::path& dir = run_dir.path();
  // Every way out stops the player (before the server goes).
  fakes::PulseServer pulse;
  if (!pulse.ok()) {
    std::fprintf(stderr, "audio server: %s\n", pulse.error().c_str());
    return 1;
  }
  const double settle = std::chrono::duration<double>(kSoundSettle).count();
  const pid_t player = pulse.start_player(
      {.frequency_hz = 440, .seconds = rounds * (2 * (seconds + settle + 5) + kSoundReplaySeconds) + 30});
  struct StopPlayer {
    fakes::PulseServer& pulse;
    pid_t player;
    ~StopPlayer() { pulse.stop_process(player); }
  } stop_player{pulse, player};
  if (player <= 0 || !pulse.wait_for_sink_input(player)) {
    std::fprintf(stderr, "no tone playing\n");
    return 1;
  }
  fakes::Xvfb xvfb(kWidth, kHeight);
  fakes::ScopedDisplay display(xvfb.display());

  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  auto s = settings::default_settings();  // the desktop sound is the default source
  s.clip_directory = (dir / "clips").string();
  s.fps = kFps;
  s.bitrate_mbps = kBitrateMbps;
  s.replay_seconds = kSoundReplaySeconds;
  s.sound_cues = false;
  BenchSessions bench;
  if (auto saved = bench.store.save(s); !saved) {
    std::fprintf(stderr, "settings: %s\n", saved.error().c_str());
    return 1;
  }
  const std::vector<std::string> ffmpeg_args{
      "ffmpeg", "-nostdin", "-v",          "error", "-f",
      "pulse",  "-i",       "out.monitor", "-t",    fmt::format("{:.0f}", seconds + settle),
      "-c:a",   "aac",      "-b:a",        "192k",  "-f",
      "null",   "-"};
  std::printf(
      "still %dx%d screen, a 440 Hz tone on the default output, %d rounds of %d s each after %.0f s to "
      "settle (the buffer: and its %d s window to fill), %u cores\n",
      kWidth, kHeight, rounds, seconds, settle, kSoundReplaySeconds, usable_cores());
  BufferTotals totals;
  std::vector<double> ffmpeg_shares, buffer_shares, ratios;
  for (int round = 0; round < rounds; ++round) {
    const bool buffer_first = round % 2 == 1;
    double ff = -1, ours = -1;
    if (buffer_first) ours = buffer_share(bench, seconds, totals);
    ff = ffmpeg_settled_share(ffmpeg_args);
    if (!buffer_first) ours = buffer_share(bench, seconds, totals);
    if (ours < 0) return 1;
    std::printf("  round %d%-15s ffmpeg %.2f %%, replay buffer %.2f %% of a core (%.2f x)\n", round + 1,
                buffer_first ? ", buffer first" : "", ff * 100, ours * 100, ff > 0 ? ours / ff : -1.0);
    std::printf("    its threads             %s\n", totals.round_threads.c_str());
    if (ff > 0) {
      ffmpeg_shares.push_back(ff);
      ratios.push_back(ours / ff);
    }
    buffer_shares.push_back(ours);
  }
  pulse.stop_process(player);
  bench.sessions.stop_at_exit();

  std::printf("  ffmpeg -f pulse, aac 192k   %.2f %% of a core (median)\n", median(ffmpeg_shares) * 100);
  std::printf("  replay buffer, desktop      %.2f %% of a core (median; %.2f x ffmpeg, the median pair)%s\n",
              median(buffer_shares) * 100, median(ratios),
              totals.problem.empty() ? "" : (" problem: " + totals.problem).c_str());
  std::printf("  by thread                  %s\n", thread_shares({}, totals.cpu_by_thread, totals.elapsed).c_str());
  std::printf("  wakeups a second           %s\n",
              wakeups_per_second({}, totals.switches_by_thread, totals.elapsed).c_str());
  encoder_alone(dir);
  return 0;
}

// One round of the CPU comparison in the steady state: each side measured from
// kSoundSettle after its start for the same length, so that neither's start-up, nor a
// drift of the machine's load between two long runs, decides the ratio.
struct SteadyRound {
  bool buffer_first = false;
  double ffmpeg = -1;  // share of a core
  double buffer = -1;
  double ffmpeg_mbps = -1;           // over its whole file: the ratio holds at an equal bitrate only
  std::uint64_t captured = 0;        // the buffer's frames over its measured time
  std::uint64_t painted = 0;         // painted meanwhile
  std::string threads;               // the buffer's threads over its measured time
  std::vector<std::string> encoder;  // the encoder's speed steps and drops in the round
};

// The replay buffer's share of a core over `seconds` from kSoundSettle after its start;
// -1 when it did not start.
double buffer_steady_share(session::Sessions& sessions, const PainterState& painter, int seconds, SteadyRound& round) {
  double share = -1;
  std::string refused;  // said once the program's log is no longer taken
  // A speed step taken makes the round's encoder cheaper than ffmpeg's: it is said with the round.
  round.encoder = logged_lines("pelko_clips_lib=info", {"encoder"}, [&] {
    auto started = replies::start_replay(sessions, "display:1");
    if (!started) {
      refused = rpc::start_error_text(started.error());
      return;
    }
    std::this_thread::sleep_for(kSoundSettle);
    const auto frames0 = replies::replay_status(sessions)["frames"].get<std::uint64_t>();
    const std::uint64_t painted0 = painter.painted;
    const auto threads0 = cpu_by_thread_name();
    const double cpu0 = self_cpu(), t0 = now_s();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double elapsed = now_s() - t0;
    share = (self_cpu() - cpu0) / elapsed;
    round.threads = thread_shares(threads0, cpu_by_thread_name(), elapsed);
    round.captured = replies::replay_status(sessions)["frames"].get<std::uint64_t>() - frames0;
    round.painted = painter.painted - painted0;
    (void)sessions.stop_replay();
  });
  if (!refused.empty()) std::fprintf(stderr, "start_replay: %s\n", refused.c_str());
  return share;
}

// `rounds` pairs taking turns at going first.
std::vector<SteadyRound> steady_rounds(session::Sessions& sessions, const PainterState& painter,
                                       const std::vector<std::string>& ffmpeg_args, const std::string& ffmpeg_file,
                                       int seconds, int rounds) {
  std::vector<SteadyRound> done;
  for (int i = 0; i < rounds; ++i) {
    SteadyRound round;
    round.buffer_first = i % 2 == 0;  // the whole run had ffmpeg first
    if (round.buffer_first) round.buffer = buffer_steady_share(sessions, painter, seconds, round);
    round.ffmpeg = ffmpeg_settled_share(ffmpeg_args);
    if (round.ffmpeg > 0) round.ffmpeg_mbps = probe_number(ffmpeg_file, "stream=bit_rate") / 1e6;
    if (!round.buffer_first) round.buffer = buffer_steady_share(sessions, painter, seconds, round);
    done.push_back(round);
  }
  return done;
}

// Each pair, and the medians with the spread of the ratio.
void print_steady_rounds(const std::vector<SteadyRound>& done, int seconds) {
  std::vector<double> ffmpeg_shares, buffer_shares, ratios;
  for (std::size_t i = 0; i < done.size(); ++i) {
    const SteadyRound& r = done[i];
    const double ratio = r.ffmpeg > 0 && r.buffer >= 0 ? r.buffer / r.ffmpeg : -1.0;
    std::printf(
        "  steady round %zu%-15s ffmpeg %.3f, replay buffer %.3f s of CPU per s (%.3f x); ffmpeg %.2f Mbit/s; "
        "buffer %llu frames captured of %llu painted; %s\n",
        i + 1, r.buffer_first ? ", buffer first" : "", r.ffmpeg, r.buffer, ratio, r.ffmpeg_mbps,
        static_cast<unsigned long long>(r.captured), static_cast<unsigned long long>(r.painted), r.threads.c_str());
    for (const auto& line : r.encoder) std::printf("    encoder       %s\n", line.c_str());
    if (r.ffmpeg > 0) ffmpeg_shares.push_back(r.ffmpeg);
    if (r.buffer >= 0) buffer_shares.push_back(r.buffer);
    if (ratio >= 0) ratios.push_back(ratio);
  }
  if (ratios.empty()) return;
  std::printf(
      "  steady median   ffmpeg %.3f, replay buffer %.3f s of CPU per s; ratio %.3f x (median pair), %.3f to %.3f "
      "over %zu rounds of %d s after %.0f s to settle\n",
      median(ffmpeg_shares), median(buffer_shares), median(ratios), *std::min_element(ratios.begin(), ratios.end()),
      *std::max_element(ratios.begin(), ratios.end()), ratios.size(), seconds,
      std::chrono::duration<double>(kSoundSettle).count());
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // as the program does: a reader of the output that goes away ends nothing
  log::install_from_environment();
  if (argc > 1 && std::string(argv[1]) == "av") return av_sync(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "soak") return soak(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "sound") return sound_cost(argc, argv);
  const int window = argc > 1 ? std::atoi(argv[1]) : 60;
  const int ffmpeg_seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  const int still_seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  const int busy = argc > 4 ? std::atoi(argv[4]) : 0;
  const int rounds = argc > 5 ? std::max(std::atoi(argv[5]), 0) : 3;
  const RunDir run_dir("bench");
  const std::filesystem::path& dir = run_dir.path();
  const std::string frames_file = (dir / "testsrc2.bgra").string();
  if (!render_frames(frames_file)) return 1;
  std::vector<std::uint8_t> frames(kFrameBytes * kFrames);
  {
    std::ifstream in(frames_file, std::ios::binary);
    in.read(reinterpret_cast<char*>(frames.data()), static_cast<std::streamsize>(frames.size()));
  }
  Burners burners(busy);

  fakes::Xvfb xvfb(kWidth, kHeight);
  fakes::ScopedDisplay display(xvfb.display());
  Painter painter_process(xvfb.display(), frames_file);
  PainterState* state = &painter_process.state();
  std::this_thread::sleep_for(500ms);

  // 1. ffmpeg's own grabber and encoder, the same settings as the buffer's.
  const std::string grab = (dir / "x11grab.mp4").string();
  const std::string rate = std::to_string(kBitrateMbps) + "M";
  const std::vector<std::string> rate_control{"-maxrate", rate, "-bufsize", rate, "-g", "120", "-bf", "0"};
  const auto grab_for = [&](double seconds) {
    std::vector<std::string> outputs = rate_control;
    outputs.push_back(grab);
    return ffmpeg_x11grab(xvfb.display(), kWidth, kHeight, {"-t", fmt::format("{:.0f}", seconds)}, rate, outputs);
  };
  std::uint64_t painted_before = state->painted;
  std::uint64_t fleeting_before = state->fleeting;
  pid_t ffmpeg = spawn(grab_for(ffmpeg_seconds));
  double ff_cpu = -1;
  if (ffmpeg > 0) {
    int st = 0;
    rusage r{};
    wait4(ffmpeg, &st, 0, &r);
    ff_cpu = cpu_seconds(r);
  }
  const std::uint64_t ff_painted = state->painted - painted_before;
  const std::uint64_t ff_fleeting = state->fleeting - fleeting_before;
  const double ff_duration = probe_number(grab, "stream=duration");
  const double ff_bitrate = probe_number(grab, "stream=bit_rate");
  const long ff_frames = distinct_frames(grab);

  // 2. The replay buffer over a full window and a little more.
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  auto s = settings::default_settings();
  s.clip_directory = (dir / "clips").string();
  s.fps = kFps;
  s.bitrate_mbps = kBitrateMbps;
  s.replay_seconds = static_cast<std::uint32_t>(std::max(window, 5));
  s.sound_cues = false;
  s.audio.sources.clear();
  settings::SettingsStore store;
  if (auto saved = store.save(s); !saved) {
    std::fprintf(stderr, "settings: %s\n", saved.error().c_str());
    return 1;
  }
  const int run = std::max(window, 5) + 5;
  const long rss_before = rss_kib();
  const struct mallinfo2 heap_before = mallinfo2();
  const double cpu_before = self_cpu();
  painted_before = state->painted;
  session::SoundCues sound_cues(store);
  audio::LevelMap audio_levels;
  session::Sessions sessions(store, session::media_encoder_factory(std::make_shared<media::HardwareProbe>()),
                             session::system_session_clock(), sound_cues, audio_levels);
  const double start_t0 = now_s();
  auto started = replies::start_replay(sessions, "display:1");
  if (!started) {
    std::fprintf(stderr, "start_replay: %s\n", rpc::start_error_text(started.error()).c_str());
    return 1;
  }
  // The clip can hold only what was painted once the capture runs: the paints of the
  // session's start (encoder opening, capture set-up) are told apart.
  const std::uint64_t painted_while_starting = state->painted - painted_before;
  const double start_seconds = now_s() - start_t0;
  painted_before = state->painted;
  fleeting_before = state->fleeting;
  const double t0 = now_s();
  const auto threads_at_start = cpu_by_thread_name();
  // The encoder's speed steps and drops, said once each by the program.
  const auto encoder_lines = logged_lines("pelko_clips_lib=info", {"encoder"},
                                          [&] { std::this_thread::sleep_for(std::chrono::seconds(run)); });
  auto status = replies::replay_status(sessions);
  const double elapsed = now_s() - t0;
  const std::string by_thread = thread_shares(threads_at_start, cpu_by_thread_name(), elapsed);
  const double cpu = self_cpu() - cpu_before;
  const double rss_growth_mib = (rss_kib() - rss_before) / 1024.0;
  const double peak_growth_mib = (rss_peak_kib() - rss_before) / 1024.0;
  const struct mallinfo2 heap = mallinfo2();
  auto mib_change = [](std::size_t after, std::size_t before) {
    return (static_cast<double>(after) - static_cast<double>(before)) / 1048576.0;
  };
  const double heap_used_mib = mib_change(heap.uordblks + heap.hblkhd, heap_before.uordblks + heap_before.hblkhd);
  const double heap_free_mib = mib_change(heap.fordblks, heap_before.fordblks);
  const auto threads =
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
  const std::uint64_t painted = state->painted - painted_before;
  const std::uint64_t fleeting = state->fleeting - fleeting_before;
  const auto frames_done = status["frames"].get<std::uint64_t>();
  const double buffered = status["bufferedSecs"].get<double>();
  const double held_mib = status["bytes"].get<double>() / (1024.0 * 1024.0);
  const double bitrate = buffered > 0 ? status["bytes"].get<double>() * 8 / buffered : 0;
  const SaveTiming save_latency = wait_for_save(sessions, status);
  std::error_code size_error;
  const std::string clip = replies::replay_status(sessions)["lastSaved"].get<std::string>();
  const auto clip_bytes = std::filesystem::file_size(clip, size_error);
  // What the clip keeps: frames the encoder's full queue dropped are captured but not in it.
  // Its distinct pictures, as for ffmpeg's file: a grab that repeats a picture is no frame kept.
  const double clip_frames = probe_number(clip, "stream=nb_frames");
  const double disk_seconds = size_error ? -1 : disk_floor(dir / "clips", clip_bytes);

  // 3. A still screen with the buffer running.
  // An encoder behind the moving picture still works off its queue (at most a second of
  // pictures): the still screen is measured once a quarter second passes almost idle.
  state->still = true;
  const double settle_t0 = now_s();
  std::this_thread::sleep_for(1s);
  for (double cpu0 = self_cpu(), t0 = now_s(); now_s() - settle_t0 < 15;) {
    std::this_thread::sleep_for(250ms);
    const double cpu1 = self_cpu(), t1 = now_s();
    if ((cpu1 - cpu0) / (t1 - t0) < 0.1) break;
    cpu0 = cpu1;
    t0 = t1;
  }
  const double settle_seconds = now_s() - settle_t0;
  const double still_cpu_before = self_cpu();
  const double still_t0 = now_s();
  std::this_thread::sleep_for(std::chrono::seconds(still_seconds));
  const double still_cpu = (self_cpu() - still_cpu_before) / (now_s() - still_t0);
  auto still_status = replies::replay_status(sessions);
  const SaveTiming still_latency = wait_for_save(sessions, still_status);
  const std::string still_clip = replies::replay_status(sessions)["lastSaved"].get<std::string>();
  const double still_clip_secs = probe_number(still_clip, "stream=duration");
  (void)sessions.stop_replay();

  // 4. The CPU comparison again, in the steady state, in rounds.
  state->still = false;
  const auto steady =
      steady_rounds(sessions, *state, grab_for(ffmpeg_seconds + std::chrono::duration<double>(kSoundSettle).count()),
                    grab, ffmpeg_seconds, rounds);
  sessions.stop_at_exit();  // stops the buffer (a failure is logged) and joins its threads
  // Decoded once the buffer is gone, so the decode takes no cores from it.
  const long clip_distinct = distinct_frames(clip);

  // 5. The frame path's stages alone, on the same pictures and under the same load.
  const StageCosts stages = stage_costs(frames, 4 * kFps);
  const std::vector<StepCost> steps = step_costs(frames, 2 * kFps);
  std::vector<std::string> peer_encoder(std::begin(kPeerEncoder), std::end(kPeerEncoder));
  peer_encoder.push_back(rate);
  peer_encoder.insert(peer_encoder.end(), rate_control.begin(), rate_control.end());
  const double peer_encode_ms = ffmpeg_encode_ms(frames_file, 8 * kFps, peer_encoder);
  std::filesystem::remove(frames_file);
  frames.clear();
  frames.shrink_to_fit();

  std::printf(
      "1920x1080 testsrc2 painted at 60 fps, libx264 superfast zerolatency, %d Mbit/s, %u cores, %d busy "
      "processes beside\n",
      kBitrateMbps, usable_cores(), busy);
  std::printf(
      "  ffmpeg x11grab  cpu %.3f s per captured s, %.2f Mbit/s, %ld distinct frames of %llu painted (%llu on screen "
      "under %.0f ms), %.1f s\n",
      ff_duration > 0 ? ff_cpu / ff_duration : -1.0, ff_bitrate / 1e6, ff_frames,
      static_cast<unsigned long long>(ff_painted), static_cast<unsigned long long>(ff_fleeting), kFleeting * 1000,
      ff_duration);
  std::printf(
      "  replay buffer   cpu %.3f s per captured s, %.2f Mbit/s, %llu frames captured and %.0f in the clip (%ld "
      "distinct) of %llu painted (%llu on screen under %.0f ms), %.1f s (the start took %.2f s, %llu painted "
      "meanwhile)\n",
      cpu / elapsed, bitrate / 1e6, static_cast<unsigned long long>(frames_done), clip_frames, clip_distinct,
      static_cast<unsigned long long>(painted), static_cast<unsigned long long>(fleeting), kFleeting * 1000, elapsed,
      start_seconds, static_cast<unsigned long long>(painted_while_starting));
  std::printf("  frames kept     %.2f %% of the painted frames in the clip, ffmpeg's file %.2f %%\n",
              painted > 0 ? 100.0 * static_cast<double>(clip_distinct) / static_cast<double>(painted) : -1.0,
              ff_painted > 0 ? 100.0 * static_cast<double>(ff_frames) / static_cast<double>(ff_painted) : -1.0);
  std::printf(
      "  memory          RSS +%.1f MiB for %.1f s buffered (%.2f MiB/s), packets held %.1f MiB, "
      "allowed %.1f MiB\n",
      rss_growth_mib, buffered, buffered > 0 ? rss_growth_mib / buffered : 0.0, held_mib, held_mib * 1.1 + 64);
  std::printf(
      "  memory detail   peak RSS +%.1f MiB; malloc in use +%.1f MiB (%.1f beyond the packets), free in the "
      "heap +%.1f MiB, outside malloc %+.1f MiB; %ld threads\n",
      peak_growth_mib, heap_used_mib, heap_used_mib - held_mib, heap_free_mib,
      rss_growth_mib - heap_used_mib - heap_free_mib, static_cast<long>(threads));
  std::printf(
      "  save            %.3f s for a %d s window (save thread cpu %.2f s, %.0f MiB of packets); "
      "the disk alone writes and syncs the clip's %.0f MiB in %.3f s\n",
      save_latency.wall, window, save_latency.cpu, held_mib, static_cast<double>(clip_bytes) / 1048576.0, disk_seconds);
  std::printf("  save goal       %.3f s (1.25 x the disk + 0.15 s): %s\n", disk_seconds * 1.25 + 0.15,
              save_latency.wall >= 0 && save_latency.wall <= disk_seconds * 1.25 + 0.15 ? "met" : "not met");
  for (const auto& line : save_latency.detail) std::printf("  save detail     %s\n", line.c_str());
  for (const auto& line : encoder_lines) std::printf("  encoder         %s\n", line.c_str());
  const double ff_frame_ms = ff_frames > 0 ? ff_cpu * 1000 / static_cast<double>(ff_frames) : -1.0;
  std::printf(
      "  per frame       replay %.2f ms of CPU (%llu frames); ffmpeg %.2f ms (%ld frames); the stages alone, "
      "at the first preset: convert and queue %.2f ms, encode %.2f ms\n",
      frames_done > 0 ? cpu * 1000 / static_cast<double>(frames_done) : -1.0,
      static_cast<unsigned long long>(frames_done), ff_frame_ms, ff_frames, stages.send_ms, stages.encode_ms);
  // With the same encoder on both sides, the ratio is bounded by what the encoder alone costs
  // against ffmpeg's whole frame: only what lies outside the encoder differs.
  std::printf(
      "  encoder alone   ffmpeg's libx264 %.2f ms a frame (from converted pictures, beside only reading them); "
      "this program's encode alone is %.3f x ffmpeg's whole frame, the least ratio a frame path could reach\n",
      peer_encode_ms, ff_frame_ms > 0 ? stages.encode_ms / ff_frame_ms : -1.0);
  for (const auto& step : steps)
    std::printf("  speed step      %.2f ms of CPU a frame, %.1f Mbit/s: %s\n", step.encode_ms, step.mbps,
                step.name.c_str());
  std::printf("  by thread      %s\n", by_thread.c_str());
  std::printf(
      "  still screen    cpu %.2f %% of a core (after %.1f s settling), save %.3f s, clip %.2f s of %.2f s buffered\n",
      still_cpu * 100, settle_seconds, still_latency.wall, still_clip_secs, still_status["bufferedSecs"].get<double>());
  print_steady_rounds(steady, ffmpeg_seconds);
  return 0;
}
