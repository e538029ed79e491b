// Encoder throughput at 1080p60: the BGRA -> YUV conversion per frame, one and
// two packet encoders fed the same frames, and the ffmpeg program encoding the
// same raw frames with the same settings, in one run.
//
//   pelko_media_bench [frames] [h264|hevc]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "engine/media/libav/transcode.h"
#include "engine/media/video_encoder.h"

using namespace pelko::engine;
using namespace pelko::media;

namespace {

// Measures how fast 1080p60 pictures can be converted and encoded, and what CPU that costs. A
// small set of BGRA pictures is painted once, then every stage cycles through it by index, so
// painting stays out of the timings. The conversion runs first, then one encoder, then two
// encoders fed the same frames, then an ffmpeg child reading the same bytes from a pipe. The
// encoder and ffmpeg stages return wall and CPU seconds in one shared shape, which a common
// printer turns into comparable rates.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 60;
constexpr std::uint32_t kBitrate = 12'000'000;
// Ticks of 100 ns, truncated: 10,000,000 / 60 gives 166,666, so frame 300 is stamped 49,999,800,
// 20 µs short of five seconds.
constexpr std::int64_t kFrameTicks = 10'000'000 / kFps;

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Adds user and system time. With RUSAGE_SELF this covers all threads of the process, so encoder
// worker threads are counted as well as the caller.
double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A moving picture with detail, so that the encoder has work on every frame.
void paint(std::vector<std::uint8_t>& bgra, int frame) {
  for (int y = 0; y < kHeight; ++y) {
    std::uint8_t* row = bgra.data() + static_cast<std::size_t>(y) * kWidth * 4;
    for (int x = 0; x < kWidth; ++x) {
      // The cast wraps modulo 256: x = 255 in frame 1 gives 259, stored as 3. Each channel moves
      // at its own rate per frame.
      row[x * 4 + 0] = static_cast<std::uint8_t>(x + frame * 4);
      row[x * 4 + 1] = static_cast<std::uint8_t>(y + frame * 2);
      row[x * 4 + 2] = static_cast<std::uint8_t>((x ^ y) + frame);
      row[x * 4 + 3] = 255;
    }
  }
}

struct Figures {
  double wall = 0;
  double cpu = 0;
};

// Frames per second of each encoder, and CPU seconds spent per second of video.
void report(const std::string& name, const Figures& f, int frames) {
  // 300 frames are 5 s of video, so 10 CPU seconds print as 2.00. The frame rate uses the frames
  // fed to each encoder, not their sum: two encoders taking 2.5 s for 300 frames print 120 fps.
  const double video_seconds = static_cast<double>(frames) / kFps;
  std::printf("%-40s %7.1f fps per encoder  %5.2f CPU s per video s  (%.2f s wall)\n", name.c_str(), frames / f.wall,
              f.cpu / video_seconds, f.wall);
}

void bench_conversion(const std::vector<std::vector<std::uint8_t>>& pictures) {
  AVFrame* picture = av_frame_alloc();
  picture->format = AV_PIX_FMT_YUV420P;
  picture->width = kWidth;
  picture->height = kHeight;
  // Allocates the planes from the format and size set above, so those must come first.
  av_frame_get_buffer(picture, 32);
  const int rounds = 120;
  const double start = now_seconds();
  for (int i = 0; i < rounds; ++i) {
    const auto& bgra = pictures[i % pictures.size()];
    detail::convert_bgra(bgra.data(), kWidth * 4, kWidth, kHeight, *picture, kWidth, kHeight);
  }
  const double per_frame = (now_seconds() - start) / rounds;
  std::printf("%-40s %7.2f ms per 1080p frame\n", "BGRA -> I420 (libyuv)", per_frame * 1000);
  av_frame_free(&picture);
}

// Opens `count` encoders with identical settings and a sink that discards packets. `codec`
// receives the name reported by the last one opened. An encoder that cannot be opened ends the
// whole program with status 1.
Figures bench_encoders(const std::vector<std::vector<std::uint8_t>>& pictures, int frames, int count,
                       VideoSubtype subtype, std::string& codec) {
  VideoEncoderSettings video;
  video.width = kWidth;
  video.height = kHeight;
  video.frame_rate = kFps;
  video.bitrate = kBitrate;
  video.subtype = subtype;
  video.hardware = std::make_shared<pelko::media::HardwareProbe>();
  AudioEncoderSettings audio;
  audio.disabled = true;
  std::vector<PacketEncoder> segments;
  for (int i = 0; i < count; ++i) {
    auto segment = create_packet_encoder(video, audio, [](std::shared_ptr<EncodedPacket>) {});
    if (!segment) {
      std::fprintf(stderr, "encoder: %s\n", pelko::media::describe(segment.error()).c_str());
      std::exit(1);
    }
    codec = std::string(segment->encoder.codec_name());
    segments.push_back(std::move(*segment));
  }
  // Both clocks start once all encoders are open, so opening them is not part of the figures.
  const double cpu_start = cpu_seconds(RUSAGE_SELF);
  const double start = now_seconds();
  for (int i = 0; i < frames; ++i) {
    const auto& bgra = pictures[i % pictures.size()];
    Frame frame{bgra.data(), kWidth, kHeight, kWidth * 4, i * kFrameTicks, ColorFormat::Bgra8};
    for (auto& s : segments) (void)s.encoder.send_frame(frame);
  }
  // Finishing stays inside the timed span, so work the encoders complete here counts too.
  for (auto& s : segments) {
    if (auto done = s.encoder.finish(); !done)
      std::fprintf(stderr, "finish: %s\n", pelko::media::describe(done.error()).c_str());
  }
  return {now_seconds() - start, cpu_seconds(RUSAGE_SELF) - cpu_start};
}

// The ffmpeg program on the same raw frames through a pipe, same codec settings.
std::optional<Figures> bench_ffmpeg(const std::vector<std::vector<std::uint8_t>>& pictures, int frames,
                                    VideoSubtype subtype) {
  int in[2];
  if (pipe(in) != 0) return std::nullopt;
  const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  const std::string rate = std::to_string(kBitrate);
  const std::string output = "/tmp/pelko-media-bench-" + std::to_string(getpid()) + ".mp4";
  const bool hevc = subtype == VideoSubtype::HEVC;
  // Rate, maximum rate and buffer size are all kBitrate, so the rate-control buffer holds one
  // second of video. A key frame comes at least every 2 * 60 = 120 frames.
  std::vector<std::string> argv = {"ffmpeg",   "-v",        "error",    "-y",
                                   "-f",       "rawvideo",  "-pix_fmt", "bgra",
                                   "-s",       size,        "-r",       std::to_string(kFps),
                                   "-i",       "-",         "-c:v",     hevc ? "libx265" : "libx264",
                                   "-preset",  "superfast", "-tune",    "zerolatency",
                                   "-b:v",     rate,        "-maxrate", rate,
                                   "-bufsize", rate,        "-g",       std::to_string(2 * kFps),
                                   "-pix_fmt", "yuv420p",   output};
  // Taken before the fork, so the wall time includes ffmpeg's start-up, unlike the encoder
  // figures.
  const double start = now_seconds();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    // A write end left open in the child would keep ffmpeg from ever seeing the end of its input.
    close(in[1]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if exec failed. `_exit` avoids flushing stdio buffers copied from the parent,
    // and the non-zero status becomes an empty result below.
    _exit(127);
  }
  // With the parent's read end closed, writing after ffmpeg has gone fails instead of blocking on
  // a full pipe.
  close(in[0]);
  // Turns that failure into a return value rather than a fatal signal. Set after the fork, so
  // ffmpeg does not inherit it.
  std::signal(SIGPIPE, SIG_IGN);
  for (int i = 0; i < frames; ++i) {
    const auto& bgra = pictures[i % pictures.size()];
    std::size_t done = 0;
    // One write may accept only part of a picture's 8,294,400 bytes; the loop continues from where
    // it stopped.
    while (done < bgra.size()) {
      ssize_t n = write(in[1], bgra.data() + done, bgra.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  // Signals end of input. It must precede the wait, or ffmpeg and this process would wait for each
  // other.
  close(in[1]);
  int status = 0;
  rusage usage{};
  // Reports the usage of this child alone, keeping the bench's own pipe writes out of ffmpeg's CPU
  // figure.
  wait4(pid, &status, 0, &usage);
  unlink(output.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  const double cpu =
      usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return Figures{now_seconds() - start, cpu};
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0 and is raised to 1, which keeps the later divisions by
  // `frames` valid.
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const VideoSubtype subtype = argc > 2 && std::string(argv[2]) == "hevc" ? VideoSubtype::HEVC : VideoSubtype::H264;
  // Thirty pictures take about 237 MiB.
  std::vector<std::vector<std::uint8_t>> pictures(30, std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 4));
  for (std::size_t i = 0; i < pictures.size(); ++i) paint(pictures[i], static_cast<int>(i));

  std::printf("1080p%d, %u bit/s, %d frames, %ld cores online\n", kFps, kBitrate, frames,
              sysconf(_SC_NPROCESSORS_ONLN));
  bench_conversion(pictures);
  std::string codec;
  const Figures one = bench_encoders(pictures, frames, 1, subtype, codec);
  report("one encoder (" + codec + ")", one, frames);
  const Figures two = bench_encoders(pictures, frames, 2, subtype, codec);
  report("two encoders, same frames (" + codec + ")", two, frames);
  if (auto ffmpeg = bench_ffmpeg(pictures, frames, subtype)) {
    report("ffmpeg program, same raw frames", *ffmpeg, frames);
  } else {
    std::printf("ffmpeg program could not run\n");
  }
  return 0;
}
