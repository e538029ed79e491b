// The transcode backend on libavcodec/libavformat: H.264 or HEVC (a hardware
// encoder when one opens, else libx264/libx265) and AAC, muxed into MP4.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include "engine/media/libav/transcode.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/unique_fd.h"

namespace pelko::media::detail {

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return fmt::format("{} (0x{:08X})", text, static_cast<std::uint32_t>(code));
}

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr AVRational kTickBase{1, static_cast<int>(kTicksPerSecond)};
// The MP4's video clock: 90 kHz holds common frame intervals exactly (1/60 s = 1500).
constexpr int kVideoClock = 90'000;
constexpr AVRational kVideoBase{1, kVideoClock};
constexpr std::int64_t kMaxKeyInterval = 2 * kVideoClock;
constexpr int kIoBufferSize = 1 << 16;
// AAC bit rate per channel from which the fast scale factor search is used (bits/s).
constexpr std::uint32_t kFastAacFrom = 64'000;
// A clip's file is written in one pass of a few hundred MiB: fewer, larger writes.
constexpr int kClipIoBufferSize = 1 << 20;

enum class Hardware { None, Vaapi, Nvenc, Qsv };

struct Candidate {
  const char* name;
  Hardware hardware;
};

// libx264's speed steps for a packet encoder that falls behind, fastest last. The first
// three keep superfast's sequence and picture parameter sets (CABAC, 8x8 transform,
// weighted prediction, one reference) and save little at a high bitrate, where the
// entropy coder takes much of the time; the last codes with CAVLC at about half the
// CPU. Its picture parameter set differs, so it has its own set ids, and the track's
// header carries every step's sets: a clip across steps matches the sets in its header,
// as an `avc1` track must. (ultrafast would also change the sequence's profile.) Past
// that, the encoder is behind for want of CPU time beside busy processes, which share the
// cores by thread: the last step codes each picture in twice as many slices, one thread
// each, for a larger share. An encoder that is losing pictures goes straight to the next
// step that saves much: each step taken costs a reopen and a key frame, and the small
// ones only prolong the losses.
struct SpeedStep {
  const char* preset;
  const char* params;  // x264-params on top of the preset ("" for none)
  int set_id;          // the id of its sequence and picture parameter sets
  int thread_factor;   // threads: software_encoder_threads() times this
  bool saves_much;     // a step an urgent change goes to
  const char* name;
};
constexpr SpeedStep kX264Steps[] = {
    {"superfast", "", 0, 1, false, "preset superfast"},
    {"superfast", "subme=0", 0, 1, false, "preset superfast without subpixel motion search"},
    {"superfast", "subme=0:partitions=none:no-deblock:aq-mode=0", 0, 1, false,
     "preset superfast without subpixel motion search, partitions, deblocking or adaptive quantisation"},
    {"superfast", "subme=0:partitions=none:no-deblock:aq-mode=0:cabac=0", 1, 1, true,
     "preset superfast without subpixel motion search, partitions, deblocking, adaptive quantisation or CABAC"},
    {"superfast", "subme=0:partitions=none:no-deblock:aq-mode=0:cabac=0", 1, 2, true,
     "preset superfast without subpixel motion search, partitions, deblocking, adaptive quantisation or CABAC, "
     "in twice as many threads"},
};

// The step a change from `from` goes to, `direction` +1 or -1; urgent faster changes pass
// over the steps that save little. Out of [0, count) when there is none that way.
int next_speed_step(int from, int direction, bool urgent, int count) {
  int to = from + direction;
  if (direction > 0 && urgent) {
    while (to < count && !kX264Steps[to].saves_much) ++to;
  }
  return to;
}

constexpr Candidate kH264Candidates[] = {{"h264_vaapi", Hardware::Vaapi},
                                         {"h264_nvenc", Hardware::Nvenc},
                                         {"h264_qsv", Hardware::Qsv},
                                         {"libx264", Hardware::None}};
constexpr Candidate kHevcCandidates[] = {{"hevc_vaapi", Hardware::Vaapi},
                                         {"hevc_nvenc", Hardware::Nvenc},
                                         {"hevc_qsv", Hardware::Qsv},
                                         {"libx265", Hardware::None}};

// Threads for a software encoder: one per usable core, at most 4. Left to itself
// libx264 starts more on a large machine (12 on 8 cores), and each keeps its own work
// buffers (about 5 MiB at 1080p), which beyond 4 buy little for one screen.
int software_encoder_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(cores, 1, 4);
}

int write_memory(void* opaque, std::uint8_t* bytes, int size) {
  static_cast<MemoryStream*>(opaque)->write({bytes, static_cast<std::size_t>(size)});
  return size;
}

int64_t seek_memory(void* opaque, int64_t offset, int whence) {
  auto* stream = static_cast<MemoryStream*>(opaque);
  if (whence & AVSEEK_SIZE) return static_cast<int64_t>(stream->size());
  MemoryStream::Whence from = MemoryStream::Whence::Set;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: break;
    case SEEK_CUR: from = MemoryStream::Whence::Current; break;
    case SEEK_END: from = MemoryStream::Whence::End; break;
    default: return AVERROR(EINVAL);
  }
  auto position = stream->seek(offset, from);
  return position ? static_cast<int64_t>(*position) : AVERROR(EINVAL);
}

}  // namespace

int write_file(void* opaque, std::uint8_t* bytes, int size) {
  const int fd = *static_cast<int*>(opaque);
  int done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, bytes + done, static_cast<std::size_t>(size - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    done += static_cast<int>(n);
  }
  return size;
}

int64_t seek_file(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : AVERROR(errno);
  }
  off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

namespace {

VideoEncoderError platform_error(int code) { return VideoEncoderError::libav_error(av_error_text(code)); }

// avcodec_open2 with the calling thread named `name` meanwhile: the threads a software
// encoder starts take the name, so a profile tells them from the thread that opened it.
int open_named(AVCodecContext* context, const AVCodec* codec, AVDictionary** options, const char* name) {
  char was[16] = {};
  const bool named = pthread_getname_np(pthread_self(), was, sizeof was) == 0;
  if (named) thread::set_current_name(name);
  const int r = avcodec_open2(context, codec, options);
  if (named) thread::set_current_name(was);
  return r;
}

class LibavBackend final : public TranscodeBackend {
 public:
  LibavBackend(const VideoEncoderSettings& video, const AudioEncoderSettings& audio, MuxOutput output)
      : video_(video), audio_(audio) {
    if (auto* sink = std::get_if<PacketSink>(&output)) {
      sink_ = std::move(*sink);
    } else {
      file_.reset(std::get<int>(output));
      io_fd_ = file_.get();
    }
  }

  ~LibavBackend() override {
    avcodec_free_context(&video_encoder_);
    avcodec_free_context(&audio_encoder_);
    av_frame_free(&audio_frame_);
    av_frame_free(&hardware_frame_);
    av_packet_free(&packet_);
    av_buffer_unref(&hardware_device_);
    if (io_ != nullptr) av_freep(&io_->buffer);
    avio_context_free(&io_);
    avformat_free_context(mux_);
  }

  Result open() {
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });

    if (int r = avformat_alloc_output_context2(&mux_, nullptr, "mp4", nullptr); r < 0) {
      return std::unexpected(platform_error(r));
    }
    packet_ = av_packet_alloc();
    if (packet_ == nullptr) return std::unexpected(platform_error(AVERROR(ENOMEM)));
    if (sink_) return open_streams();  // packets only: the streams describe the header, nothing is written
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
    if (buffer == nullptr) return std::unexpected(platform_error(AVERROR(ENOMEM)));
    io_ = avio_alloc_context(buffer, kIoBufferSize, 1, &io_fd_, nullptr, write_file, seek_file);
    if (io_ == nullptr) {
      av_free(buffer);
      return std::unexpected(platform_error(AVERROR(ENOMEM)));
    }
    mux_->pb = io_;
    mux_->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (auto opened = open_streams(); !opened) return opened;
    AVDictionary* options = nullptr;
    if (file_) {
      // A file grows as fragments of about one key interval (2 s), each written out at
      // once: a hard kill loses only the last one. The file sink completes it into a
      // plain MP4 at the end. delay_moov writes the index once the first fragment has
      // shown the tracks' starts, so it keeps the AAC priming in an edit list instead of
      // shifting the video later by it.
      av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+delay_moov+default_base_moof", 0);
      if (video_.disabled) av_dict_set(&options, "frag_duration", "2000000", 0);
      mux_->flags |= AVFMT_FLAG_FLUSH_PACKETS;
      mux_->flush_packets = 1;
    }
    const int r = avformat_write_header(mux_, &options);
    av_dict_free(&options);
    if (r < 0) return std::unexpected(VideoEncoderError::libav_error("could not start the MP4: " + av_error_text(r)));
    return {};
  }

  PictureFormat picture_format() const override { return format_; }
  std::string_view codec_name() const override { return codec_name_; }
  std::shared_ptr<const StreamHeader> stream_header() const override { return header_; }

  Result start() override { return {}; }

  Result write_video(AVFrame& picture, std::int64_t timestamp) override {
    // Encoders refuse pts that do not increase; a clock step must not end the recording.
    std::int64_t pts = av_rescale_q(timestamp, kTickBase, kVideoBase);
    if (last_video_pts_ != std::numeric_limits<std::int64_t>::min() && pts <= last_video_pts_) {
      pts = last_video_pts_ + 1;
    }
    last_video_pts_ = pts;
    AVFrame* input = &picture;
    if (hardware_device_ != nullptr) {
      av_frame_unref(hardware_frame_);
      if (int r = av_hwframe_get_buffer(video_encoder_->hw_frames_ctx, hardware_frame_, 0); r < 0) {
        return std::unexpected(platform_error(r));
      }
      if (int r = av_hwframe_transfer_data(hardware_frame_, &picture, 0); r < 0) {
        return std::unexpected(platform_error(r));
      }
      input = hardware_frame_;
    }
    input->pts = pts;
    // A key frame at least every 2 seconds, also when frames arrive slower than the rate.
    const bool key_due = picture.pict_type == AV_PICTURE_TYPE_I ||
                         last_key_pts_ == std::numeric_limits<std::int64_t>::min() ||
                         pts - last_key_pts_ >= kMaxKeyInterval;
    input->pict_type = key_due ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (key_due) last_key_pts_ = pts;
    if (int r = avcodec_send_frame(video_encoder_, input); r < 0) return std::unexpected(platform_error(r));
    return drain(video_encoder_, video_stream_);
  }

  Result write_audio(std::span<const std::uint8_t> pcm, std::int64_t) override {
    if (audio_encoder_ == nullptr) return {};
    const int channels = static_cast<int>(audio_.channel_count);
    const std::size_t frame_bytes = static_cast<std::size_t>(channels) * 2;
    const std::size_t frames = pcm.size() / frame_bytes;
    const std::uint8_t* in = pcm.data();
    for (std::size_t f = 0; f < frames; ++f) {
      if (audio_fill_ == 0) {
        if (int r = av_frame_make_writable(audio_frame_); r < 0) return std::unexpected(platform_error(r));
      }
      for (int c = 0; c < channels; ++c) {
        const auto sample = static_cast<std::int16_t>(in[0] | (in[1] << 8));
        reinterpret_cast<float*>(audio_frame_->extended_data[c])[audio_fill_] = sample / 32768.0f;
        in += 2;
      }
      if (++audio_fill_ == audio_encoder_->frame_size) {
        if (auto sent = send_audio_frame(audio_fill_); !sent) return sent;
      }
    }
    return {};
  }

  Result end_video() override {
    if (video_encoder_ == nullptr) return {};
    if (int r = avcodec_send_frame(video_encoder_, nullptr); r < 0) return std::unexpected(platform_error(r));
    return drain(video_encoder_, video_stream_);
  }

  Result end_audio() override {
    if (audio_encoder_ == nullptr) return {};
    if (audio_fill_ > 0) {
      int samples = audio_fill_;
      if (!(audio_encoder_->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME)) {
        for (int c = 0; c < static_cast<int>(audio_.channel_count); ++c) {
          auto* plane = reinterpret_cast<float*>(audio_frame_->extended_data[c]);
          std::fill(plane + audio_fill_, plane + audio_encoder_->frame_size, 0.0f);
        }
        samples = audio_encoder_->frame_size;
      }
      if (auto sent = send_audio_frame(samples); !sent) return sent;
    }
    if (int r = avcodec_send_frame(audio_encoder_, nullptr); r < 0) return std::unexpected(platform_error(r));
    return drain(audio_encoder_, audio_stream_);
  }

  bool can_speed_up() const override { return has_speed_steps() && speed_step_ + 1 < speed_steps_; }

  std::optional<std::string> change_speed(int direction, bool urgent) override {
    if (!has_speed_steps()) return std::nullopt;
    const int to = next_speed_step(speed_step_, direction, urgent, speed_steps_);
    if (to < 0 || to >= speed_steps_) return std::nullopt;
    AVCodecContext* old = std::exchange(video_encoder_, nullptr);
    if (auto opened = open_video_codec(candidate_, to); !opened) {
      avcodec_free_context(&video_encoder_);
      video_encoder_ = old;
      return std::nullopt;
    }
    // What the old encoder still holds goes out before the new one's first (key) picture.
    const bool flushed = avcodec_send_frame(old, nullptr) >= 0 && drain(old, video_stream_).has_value();
    avcodec_free_context(&old);
    // The old encoder's picture buffers came from the heap once glibc had raised its
    // mapping threshold past their size: give their pages back rather than keep them.
    malloc_trim(0);
    if (!flushed) return std::nullopt;
    speed_step_ = to;
    last_key_pts_ = std::numeric_limits<std::int64_t>::min();
    return kX264Steps[to].name;
  }

  Result finish() override {
    if (sink_) return {};
    if (int r = av_write_trailer(mux_); r < 0) return std::unexpected(platform_error(r));
    avio_flush(io_);
    if (io_->error < 0) return std::unexpected(platform_error(io_->error));
    const int e = file_.close();
    io_fd_ = -1;  // the output's I/O reads it
    if (e != 0) return std::unexpected(platform_error(AVERROR(e)));
    return {};
  }

 private:
  // Only the packet form's software H.264, whose key frames carry their parameter sets:
  // a clip across a step decodes with the new step's sets from its key frame on.
  bool has_speed_steps() const {
    return sink_ && candidate_.hardware == Hardware::None && video_.subtype == VideoSubtype::H264;
  }

  Result open_streams() {
    if (!video_.disabled) {
      if (auto opened = open_video(); !opened) return opened;
    }
    if (!audio_.disabled) {
      if (auto opened = open_audio(); !opened) return opened;
    }
    if (sink_) {
      auto header = std::make_shared<StreamHeader>();
      header->frame_rate = static_cast<int>(video_.frame_rate);
      header->hevc = video_.subtype == VideoSubtype::HEVC;
      for (auto [stream, copy] : {std::pair{video_stream_, &header->video}, std::pair{audio_stream_, &header->audio}}) {
        if (stream == nullptr) continue;
        *copy = avcodec_parameters_alloc();
        if (*copy == nullptr) return std::unexpected(platform_error(AVERROR(ENOMEM)));
        if (int r = avcodec_parameters_copy(*copy, stream->codecpar); r < 0) return std::unexpected(platform_error(r));
      }
      if (auto made = use_avc_samples(*header); !made) return made;
      header_ = std::move(header);
    }
    return {};
  }

  // H.264 packets leave as MP4 samples, described by an avcC record in the header.
  Result use_avc_samples(StreamHeader& header) {
    AVCodecParameters* video = header.video;
    if (video == nullptr || video->codec_id != AV_CODEC_ID_H264) return {};
    std::vector<std::uint8_t> sets(video->extradata, video->extradata + video->extradata_size);
    if (!is_annex_b(sets)) return {};
    add_step_parameter_sets(sets);
    const auto config = avc_decoder_config(sets);
    if (config.empty()) return {};
    auto* extradata = static_cast<std::uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (extradata == nullptr) return std::unexpected(platform_error(AVERROR(ENOMEM)));
    std::memcpy(extradata, config.data(), config.size());
    av_freep(&video->extradata);
    video->extradata = extradata;
    video->extradata_size = static_cast<int>(config.size());
    avc_samples_ = true;
    return {};
  }

  // Appends the sets of each speed step with set ids of its own, read from an encoder of
  // that step opened for the purpose (in one thread: the slices do not change the sets);
  // the steps end before one whose sets are not had.
  void add_step_parameter_sets(std::vector<std::uint8_t>& sets) {
    if (candidate_.hardware != Hardware::None || video_.subtype != VideoSubtype::H264) return;
    for (int step = 1; step < speed_steps_; ++step) {
      if (kX264Steps[step].set_id == kX264Steps[step - 1].set_id) continue;
      AVCodecContext* kept = std::exchange(video_encoder_, nullptr);
      const bool opened = open_video_codec(candidate_, step, 1).has_value() && video_encoder_->extradata_size > 0;
      if (opened)
        sets.insert(sets.end(), video_encoder_->extradata, video_encoder_->extradata + video_encoder_->extradata_size);
      avcodec_free_context(&video_encoder_);
      video_encoder_ = kept;
      if (!opened) speed_steps_ = step;
      malloc_trim(0);
    }
  }

  Result open_video() {
    const bool hevc = video_.subtype == VideoSubtype::HEVC;
    std::string failures;
    // Hardware candidates are tried only when the probe the encoder list also asks says
    // they open; one that fails anyway is told to the probe, so neither offers it again.
    media::HardwareProbe* probe = video_.hardware.get();
    for (const Candidate& candidate : hevc ? std::span(kHevcCandidates) : std::span(kH264Candidates)) {
      const bool hardware = candidate.hardware != Hardware::None;
      if (hardware && (probe == nullptr || !probe->usable(candidate.name))) continue;
      auto opened = open_video_codec(candidate, 0);
      if (opened) {
        codec_name_ = candidate.name;
        candidate_ = candidate;
        break;
      }
      if (hardware) probe->mark_failed(candidate.name);
      failures += fmt::format("{}{}: {}", failures.empty() ? "" : "; ", candidate.name, opened.error());
      avcodec_free_context(&video_encoder_);
      av_buffer_unref(&hardware_device_);
    }
    if (video_encoder_ == nullptr) {
      return std::unexpected(VideoEncoderError::libav_error(
          fmt::format("no {} encoder could be opened ({})", hevc ? "HEVC" : "H.264", failures)));
    }
    video_stream_ = avformat_new_stream(mux_, nullptr);
    if (video_stream_ == nullptr) return std::unexpected(platform_error(AVERROR(ENOMEM)));
    if (int r = avcodec_parameters_from_context(video_stream_->codecpar, video_encoder_); r < 0) {
      return std::unexpected(platform_error(r));
    }
    if (hevc) video_stream_->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
    video_stream_->time_base = kVideoBase;
    video_stream_->avg_frame_rate = AVRational{static_cast<int>(video_.frame_rate), 1};
    return {};
  }

  // Returns the library's reason when the encoder does not open. `speed_step`: a software
  // encoder's step in kX264Steps (libx265 keeps its one preset); `threads`: a software
  // encoder's thread count, 0 for the step's own.
  std::expected<void, std::string> open_video_codec(const Candidate& candidate, int speed_step, int threads = 0) {
    const AVCodec* codec = avcodec_find_encoder_by_name(candidate.name);
    if (codec == nullptr) return std::unexpected("not built in");
    video_encoder_ = avcodec_alloc_context3(codec);
    if (video_encoder_ == nullptr) return std::unexpected(av_error_text(AVERROR(ENOMEM)));
    AVCodecContext& c = *video_encoder_;
    // 4:2:0 needs an even size: an odd picture is padded by one column or row.
    format_.coded_width = static_cast<int>((video_.width + 1) & ~1u);
    format_.coded_height = static_cast<int>((video_.height + 1) & ~1u);
    c.width = format_.coded_width;
    c.height = format_.coded_height;
    c.time_base = kVideoBase;
    c.framerate = AVRational{static_cast<int>(video_.frame_rate), 1};
    if (video_.pixel_aspect_numerator > 0 && video_.pixel_aspect_denominator > 0) {
      c.sample_aspect_ratio = AVRational{static_cast<int>(video_.pixel_aspect_numerator),
                                         static_cast<int>(video_.pixel_aspect_denominator)};
    }
    c.bit_rate = video_.bitrate;
    c.rc_max_rate = video_.bitrate;
    c.rc_buffer_size = static_cast<int>(std::min<std::uint64_t>(video_.bitrate, std::numeric_limits<int>::max()));
    c.gop_size = static_cast<int>(std::min<std::uint32_t>(video_.frame_rate, 1000)) * 2;
    c.max_b_frames = 0;
    // The pictures come from libyuv's BGRA -> I420/NV12 conversion: BT.601 matrix,
    // limited range; screen content has sRGB (BT.709) primaries.
    c.color_range = AVCOL_RANGE_MPEG;
    c.colorspace = AVCOL_SPC_SMPTE170M;
    c.color_primaries = AVCOL_PRI_BT709;
    c.color_trc = AVCOL_TRC_IEC61966_2_1;
    if (mux_->oformat->flags & AVFMT_GLOBALHEADER) c.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    AVDictionary* options = nullptr;
    switch (candidate.hardware) {
      case Hardware::None:
        c.pix_fmt = AV_PIX_FMT_YUV420P;
        av_dict_set(&options, "preset", kX264Steps[speed_step].preset, 0);
        av_dict_set(&options, "tune", "zerolatency", 0);
        av_dict_set(&options, "forced-idr", "1", 0);
        c.thread_count = threads > 0 ? threads : software_encoder_threads() * kX264Steps[speed_step].thread_factor;
        if (std::string_view(candidate.name) == "libx265") {
          av_dict_set(&options, "x265-params", "log-level=error", 0);
        } else if (sink_) {
          // Parameter sets in every key frame, as each speed step's encoder starts afresh.
          const SpeedStep& step = kX264Steps[speed_step];
          std::string params = step.params;
          params += fmt::format("{}repeat-headers=1:sps-id={}", params.empty() ? "" : ":", step.set_id);
          av_dict_set(&options, "x264-params", params.c_str(), 0);
        }
        break;
      case Hardware::Nvenc:
        c.pix_fmt = AV_PIX_FMT_NV12;
        av_dict_set(&options, "preset", "p2", 0);
        av_dict_set(&options, "tune", "ll", 0);
        av_dict_set(&options, "forced-idr", "1", 0);
        break;
      case Hardware::Qsv:
        c.pix_fmt = AV_PIX_FMT_NV12;
        av_dict_set(&options, "preset", "veryfast", 0);
        break;
      case Hardware::Vaapi: {
        c.pix_fmt = AV_PIX_FMT_VAAPI;
        if (int r = av_hwdevice_ctx_create(&hardware_device_, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0); r < 0) {
          return std::unexpected(av_error_text(r));
        }
        AVBufferRef* frames = av_hwframe_ctx_alloc(hardware_device_);
        if (frames == nullptr) return std::unexpected(av_error_text(AVERROR(ENOMEM)));
        auto* context = reinterpret_cast<AVHWFramesContext*>(frames->data);
        context->format = AV_PIX_FMT_VAAPI;
        context->sw_format = AV_PIX_FMT_NV12;
        context->width = c.width;
        context->height = c.height;
        context->initial_pool_size = 8;
        if (int r = av_hwframe_ctx_init(frames); r < 0) {
          av_buffer_unref(&frames);
          return std::unexpected(av_error_text(r));
        }
        c.hw_frames_ctx = frames;
        hardware_frame_ = av_frame_alloc();
        if (hardware_frame_ == nullptr) return std::unexpected(av_error_text(AVERROR(ENOMEM)));
        break;
      }
    }
    format_.pixel_format = candidate.hardware == Hardware::None ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    const int r = open_named(video_encoder_, codec, &options, "media:video");
    av_dict_free(&options);
    if (r < 0) return std::unexpected(av_error_text(r));
    return {};
  }

  Result open_audio() {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) return std::unexpected(VideoEncoderError::libav_error("no AAC encoder is built in"));
    audio_encoder_ = avcodec_alloc_context3(codec);
    if (audio_encoder_ == nullptr) return std::unexpected(platform_error(AVERROR(ENOMEM)));
    AVCodecContext& c = *audio_encoder_;
    c.sample_fmt = AV_SAMPLE_FMT_FLTP;
    c.sample_rate = static_cast<int>(audio_.sample_rate);
    av_channel_layout_default(&c.ch_layout, static_cast<int>(audio_.channel_count));
    c.bit_rate = audio_.bitrate;
    c.time_base = AVRational{1, c.sample_rate};
    if (mux_->oformat->flags & AVFMT_GLOBALHEADER) c.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // libavcodec's default two-loop scale factor search and its per-band mid/side trial
    // earn their cost at low rates, as do noise substitution and intensity stereo, which
    // trade detail for bits. From kFastAacFrom a channel, the fast search with left/right
    // coding and neither of those takes about half the CPU at the same rate.
    AVDictionary* options = nullptr;
    if (audio_.bitrate / std::max(audio_.channel_count, 1u) >= kFastAacFrom) {
      av_dict_set(&options, "aac_coder", "fast", 0);
      av_dict_set(&options, "aac_ms", "0", 0);
      av_dict_set(&options, "aac_pns", "0", 0);
      av_dict_set(&options, "aac_is", "0", 0);
    }
    const int opened = avcodec_open2(audio_encoder_, codec, &options);
    av_dict_free(&options);
    if (int r = opened; r < 0) {
      return std::unexpected(
          VideoEncoderError::libav_error(fmt::format("the AAC encoder refused {} Hz, {} channels: {}",
                                                     audio_.sample_rate, audio_.channel_count, av_error_text(r))));
    }

    audio_frame_ = av_frame_alloc();
    if (audio_frame_ == nullptr) return std::unexpected(platform_error(AVERROR(ENOMEM)));
    audio_frame_->format = c.sample_fmt;
    audio_frame_->sample_rate = c.sample_rate;
    audio_frame_->nb_samples = c.frame_size;
    if (int r = av_channel_layout_copy(&audio_frame_->ch_layout, &c.ch_layout); r < 0) {
      return std::unexpected(platform_error(r));
    }
    if (int r = av_frame_get_buffer(audio_frame_, 0); r < 0) return std::unexpected(platform_error(r));

    audio_stream_ = avformat_new_stream(mux_, nullptr);
    if (audio_stream_ == nullptr) return std::unexpected(platform_error(AVERROR(ENOMEM)));
    if (int r = avcodec_parameters_from_context(audio_stream_->codecpar, audio_encoder_); r < 0) {
      return std::unexpected(platform_error(r));
    }
    audio_stream_->time_base = c.time_base;
    return {};
  }

  Result send_audio_frame(int samples) {
    audio_frame_->nb_samples = samples;
    audio_frame_->pts = audio_pts_;
    audio_pts_ += samples;
    audio_fill_ = 0;
    const int r = avcodec_send_frame(audio_encoder_, audio_frame_);
    audio_frame_->nb_samples = audio_encoder_->frame_size;
    if (r < 0) return std::unexpected(platform_error(r));
    return drain(audio_encoder_, audio_stream_);
  }

  Result drain(AVCodecContext* encoder, AVStream* stream) {
    while (true) {
      int r = avcodec_receive_packet(encoder, packet_);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r < 0) return std::unexpected(platform_error(r));
      const bool video = encoder != audio_encoder_;
      if (video && packet_->duration == 0) {
        // The last sample's duration sets the track's length: one frame interval.
        packet_->duration = kVideoClock / video_.frame_rate;
      }
      if (sink_) {
        auto out = std::make_shared<EncodedPacket>();
        out->video = video;
        out->key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
        out->pts = av_rescale_q(packet_->pts, encoder->time_base, kTickBase);
        out->dts = av_rescale_q(packet_->dts, encoder->time_base, kTickBase);
        out->duration = av_rescale_q(packet_->duration, encoder->time_base, kTickBase);
        if (video && avc_samples_) {
          annex_b_to_samples({packet_->data, static_cast<std::size_t>(packet_->size)}, out->data);
        } else {
          out->data.assign(packet_->data, packet_->data + packet_->size);
        }
        av_packet_unref(packet_);
        sink_(std::move(out));
        continue;
      }
      av_packet_rescale_ts(packet_, encoder->time_base, stream->time_base);
      packet_->stream_index = stream->index;
      r = av_interleaved_write_frame(mux_, packet_);
      if (r < 0) return std::unexpected(platform_error(r));
    }
  }

  VideoEncoderSettings video_;
  AudioEncoderSettings audio_;
  PacketSink sink_;
  std::shared_ptr<const StreamHeader> header_;
  UniqueFd file_;  // the output file, when writing one; closed after io_ is freed
  // Its number where the AVIO callbacks read it: their opaque is an int*, the form the
  // clip writer's borrowed descriptor shares.
  int io_fd_ = -1;

  AVFormatContext* mux_ = nullptr;
  AVIOContext* io_ = nullptr;
  AVPacket* packet_ = nullptr;

  AVCodecContext* video_encoder_ = nullptr;
  AVStream* video_stream_ = nullptr;
  AVBufferRef* hardware_device_ = nullptr;
  AVFrame* hardware_frame_ = nullptr;
  PictureFormat format_{AV_PIX_FMT_YUV420P, 0, 0};
  std::string codec_name_ = "none";
  Candidate candidate_{"none", Hardware::None};
  int speed_step_ = 0;
  int speed_steps_ = static_cast<int>(std::size(kX264Steps));
  bool avc_samples_ = false;  // packets converted by annex_b_to_samples
  std::int64_t last_video_pts_ = std::numeric_limits<std::int64_t>::min();
  std::int64_t last_key_pts_ = std::numeric_limits<std::int64_t>::min();

  AVCodecContext* audio_encoder_ = nullptr;
  AVStream* audio_stream_ = nullptr;
  AVFrame* audio_frame_ = nullptr;
  int audio_fill_ = 0;
  std::int64_t audio_pts_ = 0;
};

void keep_packet(void*, std::uint8_t*) {}  // the caller's PacketRef holds the bytes

// A clip's file: every few MiB written, the kernel is asked to start writing them out, so
// the disk works while the rest is muxed and the closing sync has little left to do.
struct ClipFile {
  int fd = -1;
  std::size_t unsent = 0;
  std::size_t written = 0;
  std::chrono::steady_clock::duration in_writes{};  // where the save's time goes
};

constexpr std::size_t kWritebackStep = std::size_t{8} << 20;

int write_clip_file(void* opaque, std::uint8_t* bytes, int size) {
  auto& file = *static_cast<ClipFile*>(opaque);
  const auto began = std::chrono::steady_clock::now();
  const int r = write_file(&file.fd, bytes, size);
  file.in_writes += std::chrono::steady_clock::now() - began;
  if (r < 0) return r;
  file.written += static_cast<std::size_t>(size);
  file.unsent += static_cast<std::size_t>(size);
  if (file.unsent >= kWritebackStep) {
    // (void): only a head start; the caller's sync is what makes the file durable.
    (void)::sync_file_range(file.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    file.unsent = 0;
  }
  return r;
}

int64_t seek_clip_file(void* opaque, int64_t offset, int whence) {
  return seek_file(&static_cast<ClipFile*>(opaque)->fd, offset, whence);
}

}  // namespace

std::expected<void, VideoEncoderError> mux_packets(const StreamHeader& header, std::span<const PacketRef> packets,
                                                   std::int64_t start, std::int64_t end,
                                                   std::variant<MemoryStream*, int> out) {
  ClipFile file{std::holds_alternative<int>(out) ? std::get<int>(out) : -1};
  const auto began = std::chrono::steady_clock::now();
  AVFormatContext* mux = nullptr;
  AVIOContext* io = nullptr;
  AVPacket* packet = nullptr;
  auto release = [&] {
    av_packet_free(&packet);
    if (io != nullptr) av_freep(&io->buffer);
    avio_context_free(&io);
    avformat_free_context(mux);
  };
  auto fail = [&](int code) {
    release();
    return std::unexpected(platform_error(code));
  };
  if (int r = avformat_alloc_output_context2(&mux, nullptr, "mp4", nullptr); r < 0) return fail(r);
  const int buffer_size = file.fd < 0 ? kIoBufferSize : kClipIoBufferSize;
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(static_cast<std::size_t>(buffer_size)));
  if (buffer == nullptr) return fail(AVERROR(ENOMEM));
  io = file.fd < 0 ? avio_alloc_context(buffer, buffer_size, 1, std::get<MemoryStream*>(out), nullptr, write_memory,
                                        seek_memory)
                   : avio_alloc_context(buffer, buffer_size, 1, &file, nullptr, write_clip_file, seek_clip_file);
  if (io == nullptr) {
    av_free(buffer);
    return fail(AVERROR(ENOMEM));
  }
  mux->pb = io;
  mux->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVStream* video = nullptr;
  AVStream* audio = nullptr;
  for (auto [parameters, stream] : {std::pair{header.video, &video}, std::pair{header.audio, &audio}}) {
    if (parameters == nullptr) continue;
    *stream = avformat_new_stream(mux, nullptr);
    if (*stream == nullptr) return fail(AVERROR(ENOMEM));
    if (int r = avcodec_parameters_copy((*stream)->codecpar, parameters); r < 0) return fail(r);
  }
  if (video != nullptr) {
    video->time_base = kVideoBase;
    video->avg_frame_rate = AVRational{header.frame_rate, 1};
  }
  if (audio != nullptr) audio->time_base = AVRational{1, header.audio->sample_rate};
  if (int r = avformat_write_header(mux, nullptr); r < 0) {
    release();
    return std::unexpected(VideoEncoderError::libav_error("could not start the MP4: " + av_error_text(r)));
  }
  std::size_t last_video = packets.size();
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (packets[i]->video) last_video = i;
  }
  packet = av_packet_alloc();
  if (packet == nullptr) return fail(AVERROR(ENOMEM));
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const EncodedPacket& p = *packets[i];
    AVStream* stream = p.video ? video : audio;
    if (stream == nullptr || p.pts < start || p.data.empty()) continue;
    std::int64_t duration = p.duration;
    if (i == last_video) duration = std::max(duration, end - p.pts);
    packet->buf = av_buffer_create(const_cast<std::uint8_t*>(p.data.data()), static_cast<int>(p.data.size()),
                                   keep_packet, nullptr, AV_BUFFER_FLAG_READONLY);
    if (packet->buf == nullptr) return fail(AVERROR(ENOMEM));
    packet->data = packet->buf->data;
    packet->size = static_cast<int>(p.data.size());
    packet->stream_index = stream->index;
    packet->flags = p.key ? AV_PKT_FLAG_KEY : 0;
    packet->pts = av_rescale_q(p.pts - start, kTickBase, stream->time_base);
    packet->dts = av_rescale_q(p.dts - start, kTickBase, stream->time_base);
    packet->duration = av_rescale_q(duration, kTickBase, stream->time_base);
    if (int r = av_interleaved_write_frame(mux, packet); r < 0) return fail(r);
  }
  if (int r = av_write_trailer(mux); r < 0) return fail(r);
  avio_flush(io);
  if (io->error < 0) return fail(io->error);
  release();
  if (file.fd >= 0) {
    const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    log::debug(log::kTarget, "MP4 of {} packets ({:.1f} MiB) muxed in {:.3f} s, of which {:.3f} s in writes",
               packets.size(), static_cast<double>(file.written) / 1048576.0,
               seconds(std::chrono::steady_clock::now() - began), seconds(file.in_writes));
  }
  return {};
}

std::expected<std::unique_ptr<TranscodeBackend>, VideoEncoderError> open_libav_backend(
    const VideoEncoderSettings& video, const AudioEncoderSettings& audio, MuxOutput output) {
  auto backend = std::make_unique<LibavBackend>(video, audio, std::move(output));
  if (auto opened = backend->open(); !opened) return std::unexpected(opened.error());
  return backend;
}

}  // namespace pelko::media::detail

namespace pelko::media {

StreamHeader::~StreamHeader() {
  avcodec_parameters_free(&video);
  avcodec_parameters_free(&audio);
}

}  // namespace pelko::media
