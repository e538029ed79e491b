#pragma once
// Helpers for the media tests: synthetic pictures and PCM, a private temporary
// folder, ffprobe run without a shell, and decoding the first picture back.
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/media/encoder_settings.h"
#include "base/json.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace pelko::media_test {

using json::Json;

// A BGRA picture, top row first: the upper half `top`, the lower half `bottom`.
struct Picture {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t> bytes;
};

struct Bgra {
  std::uint8_t b, g, r;
};

inline media::VideoEncoderSettings video_settings(std::uint32_t width, std::uint32_t height,
                                                  media::VideoSubtype subtype = media::VideoSubtype::H264) {
  media::VideoEncoderSettings v;
  v.width = width;
  v.height = height;
  v.frame_rate = 60;
  v.bitrate = 4'000'000;
  v.subtype = subtype;
  return v;
}

// 48 kHz 16-bit stereo, or no audio at all.
inline media::AudioEncoderSettings audio_settings(bool enabled = true) {
  media::AudioEncoderSettings a;
  a.bitrate = 192'000;
  a.channel_count = 2;
  a.sample_rate = 48'000;
  a.disabled = !enabled;
  return a;
}

inline Picture two_band_picture(int width, int height, Bgra top, Bgra bottom, int stride = 0) {
  Picture p{width, height, stride > 0 ? stride : width * 4, {}};
  p.bytes.assign(static_cast<std::size_t>(p.stride) * height, 0xEE);  // padding bytes never show
  for (int y = 0; y < height; ++y) {
    const Bgra c = y < height / 2 ? top : bottom;
    for (int x = 0; x < width; ++x) {
      std::uint8_t* px = p.bytes.data() + y * p.stride + x * 4;
      px[0] = c.b;
      px[1] = c.g;
      px[2] = c.r;
      px[3] = 255;
    }
  }
  return p;
}

// One block of a 440 Hz tone: `frames` PCM frames of 16-bit stereo.
inline std::vector<std::uint8_t> tone_block(int frames, int channels, int rate, int start_frame) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(frames) * channels * 2);
  for (int f = 0; f < frames; ++f) {
    const double t = static_cast<double>(start_frame + f) / rate;
    const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
    for (int c = 0; c < channels; ++c) {
      out.push_back(static_cast<std::uint8_t>(v & 0xFF));
      out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    }
  }
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::random_device seed;
    path_ = std::filesystem::temp_directory_path() / ("pelko-media-" + std::to_string(seed()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs a program with an argument vector and returns its standard output, or
// nothing when it could not run or exited non-zero.
inline std::optional<std::string> run_program(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// ffprobe's view of a file: {"streams": [...], "format": {...}}.
inline Json probe(const std::filesystem::path& file) {
  auto text = run_program({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                           "stream=codec_type,codec_name,width,height,r_frame_rate,nb_read_frames,duration,"
                           "sample_rate,channels,color_space,color_range:format=duration,format_name",
                           "-of", "json", file.string()});
  if (!text) return Json();
  return Json::parse(*text, nullptr, false);
}

inline const Json* stream_of(const Json& probed, std::string_view type) {
  if (!probed.contains("streams")) return nullptr;
  for (const auto& s : probed["streams"]) {
    if (s.value("codec_type", "") == type) return &s;
  }
  return nullptr;
}

inline double number_of(const Json& node, const char* key) {
  if (!node.contains(key)) return -1;
  const Json& v = node[key];
  return v.is_string() ? std::stod(v.get<std::string>()) : v.get<double>();
}

// What the test reads back from the first video picture and the packets.
struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<std::int64_t> video_pts;  // in stream time base, decode order
  std::vector<double> key_seconds;      // presentation times of key frames
  double video_time_base = 0;
  int top_luma = -1;     // mean luma of the first picture's top row
  int bottom_luma = -1;  // and of its bottom row
  int right_luma = -1;   // of the top row's last displayed pixel
  bool has_audio = false;
};

inline Decoded decode_file(const std::filesystem::path& file, int display_width) {
  Decoded d;
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, file.c_str(), nullptr, nullptr) < 0) return d;
  avformat_find_stream_info(in, nullptr);
  int video = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  d.has_audio = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) >= 0;
  if (video < 0) {
    avformat_close_input(&in);
    return d;
  }
  AVStream* st = in->streams[video];
  d.video_time_base = av_q2d(st->time_base);
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(dec, st->codecpar);
  avcodec_open2(dec, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  bool have_picture = false;
  auto take = [&] {
    if (have_picture) return;
    while (avcodec_receive_frame(dec, frame) == 0) {
      if (have_picture) continue;
      have_picture = true;
      d.width = frame->width;
      d.height = frame->height;
      auto row_mean = [&](int y) {
        long sum = 0;
        for (int x = 0; x < frame->width; ++x) sum += frame->data[0][y * frame->linesize[0] + x];
        return static_cast<int>(sum / frame->width);
      };
      d.top_luma = row_mean(0);
      d.bottom_luma = row_mean(frame->height - 1);
      d.right_luma = frame->data[0][display_width - 1];
    }
  };
  while (av_read_frame(in, pkt) >= 0) {
    if (pkt->stream_index == video) {
      d.video_pts.push_back(pkt->pts);
      if (pkt->flags & AV_PKT_FLAG_KEY) d.key_seconds.push_back(pkt->pts * d.video_time_base);
      avcodec_send_packet(dec, pkt);
      take();
    }
    av_packet_unref(pkt);
  }
  avcodec_send_packet(dec, nullptr);
  take();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  avformat_close_input(&in);
  return d;
}

}  // namespace pelko::media_test
