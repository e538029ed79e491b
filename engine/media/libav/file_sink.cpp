// The recording's file sink: fragments while recording, one plain MP4 at the end.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "base/fs.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "engine/media/libav/transcode.h"

namespace pelko::media::detail {

namespace {

// Wraps a libav backend so that a recording grows as a fragmented MP4 and is then rewritten,
// without re-encoding, as a plain MP4 under the same name. FileSink passes pictures and sound
// straight to the backend until finish(), which lets it close the file and then starts the remux.
// The remux reads the fragments by path and copies their packets through a custom AVIOContext into
// a descriptor that publish_file supplies. If the remux fails, the fragmented file is synced and
// kept, and finish() still succeeds.
constexpr int kIoBufferSize = 1 << 16;

// Input and output of one remux; everything is released on every path.
struct Remux {
  AVFormatContext* in = nullptr;
  AVFormatContext* out = nullptr;
  AVIOContext* io = nullptr;
  AVPacket* packet = nullptr;
  int fd = -1;  // the output's, while publish_file fills it

  // Each member may still be null when a step fails early. The buffer is freed through io because
  // avio_context_free leaves it allocated and libav may have swapped the one first passed in. fd
  // is borrowed, so it is not closed here.
  ~Remux() {
    av_packet_free(&packet);
    avformat_close_input(&in);
    if (io != nullptr) av_freep(&io->buffer);
    avio_context_free(&io);
    avformat_free_context(out);
  }
};

std::unexpected<std::string> av_failure(std::string_view what, int code) {
  return std::unexpected(fmt::format("{}: {}", what, av_error_text(code)));
}

// Needs an opened input, an output with its pb set and an allocated packet. Output streams are
// made in input order, so one stream index serves both sides.
std::expected<void, std::string> copy_streams(Remux& m) {
  for (unsigned i = 0; i < m.in->nb_streams; ++i) {
    const AVStream* from = m.in->streams[i];
    AVStream* to = avformat_new_stream(m.out, nullptr);
    if (to == nullptr) return av_failure("no stream", AVERROR(ENOMEM));
    if (int r = avcodec_parameters_copy(to->codecpar, from->codecpar); r < 0) return av_failure("no stream", r);
    // Only a hint: avformat_write_header may choose another time base, so packets are rescaled to
    // the one the stream has afterwards. A pts of 1500 at 1/90000 would become 750 at 1/45000.
    to->time_base = from->time_base;
    to->avg_frame_rate = from->avg_frame_rate;
  }
  if (int r = avformat_write_header(m.out, nullptr); r < 0) return av_failure("could not start the MP4", r);
  while (true) {
    int r = av_read_frame(m.in, m.packet);
    if (r == AVERROR_EOF) break;
    if (r < 0) return av_failure("could not read the fragments", r);
    const unsigned index = static_cast<unsigned>(m.packet->stream_index);
    av_packet_rescale_ts(m.packet, m.in->streams[index]->time_base, m.out->streams[index]->time_base);
    // The byte position belongs to the input file and means nothing in the output.
    m.packet->pos = -1;
    // Takes over the packet's reference and leaves the packet blank, even on failure, so the loop
    // reuses it without an unref.
    r = av_interleaved_write_frame(m.out, m.packet);
    if (r < 0) return av_failure("could not write the MP4", r);
  }
  if (int r = av_write_trailer(m.out); r < 0) return av_failure("could not end the MP4", r);
  // The last bytes may still sit in the buffer; flushing them first lets a late write error show
  // in io->error before the file is published.
  avio_flush(m.io);
  if (m.io->error < 0) return av_failure("could not write the MP4", m.io->error);
  return {};
}

std::expected<void, std::string> remux(const std::filesystem::path& path) {
  Remux m;
  // The explicit protocol keeps a colon in a relative name from being parsed as one: "rec:1.mp4"
  // would otherwise ask for a protocol "rec".
  const std::string url = "file:" + path.string();
  if (int r = avformat_open_input(&m.in, url.c_str(), nullptr, nullptr); r < 0) {
    return av_failure("could not open the fragments", r);
  }
  if (int r = avformat_alloc_output_context2(&m.out, nullptr, "mp4", nullptr); r < 0) return av_failure("no muxer", r);
  m.packet = av_packet_alloc();
  if (m.packet == nullptr) return av_failure("no packet", AVERROR(ENOMEM));

  // Replaces the fragmented file: the name was created exclusively for this recording.
  // The tail stays within the 28 bytes that unique_base_name leaves for temporary tails.
  fs::PublishOptions options;
  options.replace = true;
  auto published = fs::publish_file(
      path,
      [&](int fd) -> std::expected<void, std::string> {
        m.fd = fd;
        auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
        if (buffer == nullptr) return av_failure("no buffer", AVERROR(ENOMEM));
        // The callbacks read the descriptor through &m.fd, so m must stay in place while io is in
        // use.
        m.io = avio_alloc_context(buffer, kIoBufferSize, 1, &m.fd, nullptr, write_file, seek_file);
        if (m.io == nullptr) {
          // No context owns the buffer yet, so the destructor would not reach it.
          av_free(buffer);
          return av_failure("no buffer", AVERROR(ENOMEM));
        }
        m.out->pb = m.io;
        m.out->flags |= AVFMT_FLAG_CUSTOM_IO;
        return copy_streams(m);
      },
      options);
  m.fd = -1;
  if (!published) return std::unexpected(published.error());
  return {};
}

void sync_file(const std::filesystem::path& path) {
  // Read-only is enough: fsync writes out the file's data whichever descriptor wrote it.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  (void)::fsync(fd.get());  // best effort: the remux failure is what is reported
}

// Forwards to the libav backend; finish() then completes the file.
class FileSink final : public TranscodeBackend {
 public:
  FileSink(std::unique_ptr<TranscodeBackend> inner, std::filesystem::path path)
      : inner_(std::move(inner)), path_(std::move(path)) {}

  PictureFormat picture_format() const override { return inner_->picture_format(); }
  std::string_view codec_name() const override { return inner_->codec_name(); }
  Result start() override { return inner_->start(); }
  Result write_video(AVFrame& picture, std::int64_t timestamp) override {
    return inner_->write_video(picture, timestamp);
  }
  Result write_audio(std::span<const std::uint8_t> pcm, std::int64_t timestamp) override {
    return inner_->write_audio(pcm, timestamp);
  }
  Result end_video() override { return inner_->end_video(); }
  Result end_audio() override { return inner_->end_audio(); }

  // Must be the last call, since a success leaves inner_ null. A backend failure is returned
  // without trying the remux; a remux failure is only logged, because the fragmented recording
  // remains.
  Result finish() override {
    if (auto r = inner_->finish(); !r) return r;
    inner_.reset();  // the fragmented file is closed
    if (auto completed = complete_fragmented_mp4(path_); !completed) {
      log::warn(log::kTarget, "{} stays a fragmented MP4: {}", fs::display_path(path_), completed.error());
    }
    return {};
  }

 private:
  std::unique_ptr<TranscodeBackend> inner_;
  std::filesystem::path path_;
};

}  // namespace

std::expected<void, std::string> complete_fragmented_mp4(const std::filesystem::path& path) {
  auto done = remux(path);
  // A published remux has synced its folder; the fragmented file that stays is synced here.
  if (!done) {
    sync_file(path);
    (void)fs::sync_directory(path.parent_path());  // best effort: the file itself is synced
  }
  return done;
}

// The backend takes ownership of fd. The path must name the same file, because the remux opens it
// again by name.
std::expected<std::unique_ptr<TranscodeBackend>, VideoEncoderError> open_file_sink(const VideoEncoderSettings& video,
                                                                                   const AudioEncoderSettings& audio,
                                                                                   int fd,
                                                                                   const std::filesystem::path& path) {
  auto backend = open_libav_backend(video, audio, fd);
  if (!backend) return std::unexpected(backend.error());
  return std::make_unique<FileSink>(std::move(*backend), path);
}

}  // namespace pelko::media::detail
