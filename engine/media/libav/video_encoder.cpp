// The encoder's front: stamps, converts and queues on the caller's thread; the
// transcode thread drains the queue into a TranscodeBackend.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>
#include <libyuv.h>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "engine/media/libav/transcode.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/thread.h"

namespace pelko::media {

namespace detail {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr int kPlaneAlign = 32;
// Spare buffers kept for reuse; more than this in flight are freed when done.
constexpr std::size_t kMaxSparePcm = 32;
// Pictures waiting for the encoder: what this many bytes hold (10 at 1080p), at least 4
// and at most one second of them. A queue that holds more only delays the drop it cannot
// avoid, and holds a large picture's memory outside the packets; the speed steps are
// what keep every picture. While a faster step remains, the queue holds up to twice as
// many (within one second): what passes the bound is told to the steps as a loss, and
// bridges the reopen and key frame of the step it brings, instead of being dropped.
// The picture store gives that memory back within a second.
constexpr std::size_t kQueueBytes = std::size_t{32} << 20;
constexpr std::size_t kMinQueued = 4;
constexpr std::size_t kStretch = 2;
// Sound waiting for the encoder: two seconds of PCM. A block that finds it full is
// dropped, and the transcode writes as much silence in its place, so that the sound after
// it keeps its time against the picture.
constexpr std::size_t kQueuedAudioSeconds = 2;
// Silence is written in pieces of this many PCM frames.
constexpr std::size_t kSilenceFrames = 4800;
// Sound comes in blocks of a few tens of ms. The transcode is woken for it once this much
// has gathered (a picture, an end marker or a drain point wakes it at once): it then codes
// several AAC frames in one wake, while the encoder's tables are still in the cache.
constexpr std::size_t kAudioWakeMs = 120;
// An idle transcode looks at the picture store's spares this often.
constexpr auto kIdleTrim = std::chrono::milliseconds(1000);

struct Item {
  enum class Kind : std::uint8_t { Video, Audio, VideoEnd, AudioEnd };
  Kind kind = Kind::VideoEnd;
  AVFrame* picture = nullptr;
  std::vector<std::uint8_t> pcm;
  std::int64_t timestamp = 0;
  // Audio and AudioEnd: bytes of sound dropped before this item, to be written as silence
  // from `silence_at` on.
  std::size_t silence = 0;
  std::int64_t silence_at = 0;
};

// Picture memory: mapped per picture, and unmapped once more than a few are spare or
// once spares go unused for a second, so that a queue that once filled up does not
// stay resident.
class PictureStore {
 public:
  static constexpr std::size_t kMaxSpare = 6;
  static constexpr std::int64_t kSpareWindow = kTicksPerSecond;

  explicit PictureStore(std::size_t bytes) : bytes_((bytes + 4095) & ~std::size_t{4095}) {}
  PictureStore(const PictureStore&) = delete;
  PictureStore& operator=(const PictureStore&) = delete;
  ~PictureStore() {
    for (void* p : spare_) ::munmap(p, bytes_);
  }

  std::size_t bytes() const { return bytes_; }

  // Lets go of spares left unused for a window while no picture comes and goes.
  void trim() {
    std::vector<void*> unused;
    {
      std::lock_guard lock(mutex_);
      unused = trimmed();
    }
    for (void* p : unused) ::munmap(p, bytes_);
  }

  AVBufferRef* get() {
    void* data = nullptr;
    std::vector<void*> unused;
    {
      std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        data = spare_.back();
        spare_.pop_back();
      }
      unused = trimmed();
    }
    for (void* p : unused) ::munmap(p, bytes_);
    if (data == nullptr) {
      data = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (data == MAP_FAILED) return nullptr;
    }
    AVBufferRef* buffer = av_buffer_create(static_cast<std::uint8_t*>(data), bytes_, release, this, 0);
    if (buffer == nullptr) put(data);
    return buffer;
  }

 private:
  static void release(void* opaque, std::uint8_t* data) { static_cast<PictureStore*>(opaque)->put(data); }
  void put(void* data) {
    std::vector<void*> unused;
    {
      std::lock_guard lock(mutex_);
      if (spare_.size() < kMaxSpare) {
        spare_.push_back(data);
        data = nullptr;
      }
      unused = trimmed();
    }
    if (data != nullptr) ::munmap(data, bytes_);
    for (void* p : unused) ::munmap(p, bytes_);
  }

  // The spares to unmap now, taken out of the list; under the lock. The oldest go:
  // the newest were touched last.
  std::vector<void*> trimmed() {
    const std::size_t count = trim_.after_change(clock::monotonic_now_100ns(), spare_.size());
    std::vector<void*> out(spare_.begin(), spare_.begin() + static_cast<std::ptrdiff_t>(count));
    spare_.erase(spare_.begin(), spare_.begin() + static_cast<std::ptrdiff_t>(count));
    return out;
  }

  std::size_t bytes_;
  std::mutex mutex_;
  std::vector<void*> spare_;
  // None kept beyond what a second's pictures used: a picture mapped afresh costs a
  // millisecond of page faults, once.
  SpareTrim trim_{kSpareWindow, 0};
};

// Shared by the front and the transcode thread.
struct Pipeline {
  enum class Push { Queued, Full, Closed };

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Item> items;
  // Pictures queued, the bound on them and the bound while a faster step remains (see
  // kQueueBytes).
  std::size_t queued_video = 0;
  std::size_t max_video = 1;
  std::size_t stretched_video = 1;
  bool faster_left = false;
  // Pictures refused at the bound, ever; pictures queued past the bound, ever.
  std::uint64_t video_drops = 0;
  std::uint64_t video_past_bound = 0;
  // PCM bytes queued and the bound on them (kQueuedAudioSeconds); the bytes of whole PCM
  // frames dropped at the bound since the last audio item, from the first one's timestamp.
  std::size_t queued_audio = 0;
  std::size_t max_audio = std::numeric_limits<std::size_t>::max();
  std::size_t audio_gap = 0;
  std::int64_t audio_gap_at = 0;
  // Queued PCM bytes that wake the transcode (kAudioWakeMs).
  std::size_t audio_wake = 0;
  std::uint32_t block_align = 1;
  std::uint32_t sample_rate = 1;
  // Items queued and items transcoded, for drain points.
  std::uint64_t pushed = 0;
  std::uint64_t processed = 0;
  std::condition_variable drained;
  // The transcode thread has ended: nothing reads the queue any more.
  bool closed = false;
  // The transcode's failure; written before `closed` and `failed` are set.
  std::optional<VideoEncoderError> error;
  std::atomic<bool> failed{false};
  std::vector<AVFrame*> spare_pictures;
  std::vector<std::vector<std::uint8_t>> spare_pcm;
  // The front's picture memory, trimmed while the queue stays empty (a still screen);
  // it outlives the transcode thread.
  PictureStore* pictures = nullptr;
  std::unique_ptr<TranscodeBackend> backend;

  ~Pipeline() {
    for (auto& item : items) av_frame_free(&item.picture);
    for (auto* picture : spare_pictures) av_frame_free(&picture);
  }

  // Whether the picture queue is at its bound; a picture refused there is counted with
  // the drops at the push, which the speed steps hear of.
  bool refuse_video() {
    std::lock_guard lock(mutex);
    if (queued_video < video_limit()) return false;
    ++video_drops;
    return true;
  }
  std::size_t video_limit() const { return faster_left ? stretched_video : max_video; }

  // Anything but Queued leaves the item with the caller. A picture or a sound block finds
  // the queue Full at its bound (a block is then owed as silence); the end markers are
  // always queued.
  Push push(Item& item) {
    bool wake = true;
    {
      std::lock_guard lock(mutex);
      if (closed) return Push::Closed;
      if (item.kind == Item::Kind::Video) {
        if (queued_video >= video_limit()) {
          ++video_drops;
          return Push::Full;
        }
        if (queued_video >= max_video) ++video_past_bound;
        ++queued_video;
      }
      if (item.kind == Item::Kind::Audio) {
        if (queued_audio > 0 && queued_audio + item.pcm.size() > max_audio) {
          if (audio_gap == 0) audio_gap_at = item.timestamp;
          audio_gap += item.pcm.size() / block_align * block_align;
          return Push::Full;
        }
        queued_audio += item.pcm.size();
        wake = queued_audio >= audio_wake;
      }
      if (item.kind == Item::Kind::Audio || item.kind == Item::Kind::AudioEnd) {
        item.silence = std::exchange(audio_gap, 0);
        item.silence_at = audio_gap_at;
      }
      items.push_back(std::move(item));
      ++pushed;
    }
    if (wake) ready.notify_one();
    return Push::Queued;
  }

  // The next item, how many pictures still wait behind it and how many were ever dropped
  // or queued past the bound.
  Item pop(std::size_t& waiting, std::uint64_t& drops) {
    std::unique_lock lock(mutex);
    const auto queued = [&] { return !items.empty(); };
    if (pictures == nullptr) {
      ready.wait(lock, queued);
    } else {
      while (!ready.wait_for(lock, kIdleTrim, queued)) {
        lock.unlock();
        pictures->trim();
        lock.lock();
      }
    }
    Item item = std::move(items.front());
    items.pop_front();
    if (item.kind == Item::Kind::Video) --queued_video;
    if (item.kind == Item::Kind::Audio) queued_audio -= item.pcm.size();
    waiting = queued_video;
    drops = video_drops + video_past_bound;
    return item;
  }

  // After each item: its buffers back to the spares, and one more item transcoded.
  void recycle(Item& item) {
    if (item.picture != nullptr) av_frame_unref(item.picture);
    {
      std::lock_guard lock(mutex);
      if (item.picture != nullptr) spare_pictures.push_back(std::exchange(item.picture, nullptr));
      if (item.pcm.capacity() > 0 && spare_pcm.size() < kMaxSparePcm) {
        item.pcm.clear();
        spare_pcm.push_back(std::move(item.pcm));
      }
      ++processed;
    }
    drained.notify_all();
  }

  void set_faster_left(bool left) {
    std::lock_guard lock(mutex);
    faster_left = left;
  }

  // Ends the transcode: a failure becomes sticky and what is queued is dropped
  // rather than left to pile up unread.
  void close(const Result& outcome) {
    std::deque<Item> dropped;
    {
      std::lock_guard lock(mutex);
      if (!outcome) error = outcome.error();
      closed = true;
      dropped.swap(items);
      queued_video = 0;
      queued_audio = 0;
    }
    drained.notify_all();
    for (auto& item : dropped) av_frame_free(&item.picture);
    if (!outcome) failed.store(true, std::memory_order_release);
  }
};

// Asks the backend for the governor's move, and says each change once. `dropping`:
// pictures are being lost, and a faster move is urgent.
void steer(TranscodeBackend& backend, SpeedGovernor& governor, SpeedGovernor::Move move, bool dropping,
           std::int64_t now) {
  if (move == SpeedGovernor::Move::Stay) return;
  const bool faster = move == SpeedGovernor::Move::Faster;
  const auto name = backend.change_speed(faster ? 1 : -1, faster && dropping);
  governor.moved(move, name.has_value(), now);
  if (!name) return;
  if (faster) {
    log::info(log::kTarget, "the {} encoder falls behind the pictures: {} from now on, trading quality for time",
              backend.codec_name(), *name);
  } else {
    log::info(log::kTarget, "the {} encoder has room again: {} from now on", backend.codec_name(), *name);
  }
}

// The sound dropped before `item`, as silence.
Result write_silence(TranscodeBackend& backend, const Pipeline& pipeline, const Item& item) {
  const std::size_t piece = kSilenceFrames * pipeline.block_align;
  const std::vector<std::uint8_t> zeros(std::min(item.silence, piece));
  std::uint64_t frames = 0;
  for (std::size_t left = item.silence; left > 0;) {
    const std::size_t bytes = std::min(left, zeros.size());
    const auto offset = static_cast<std::int64_t>(frames * kTicksPerSecond / pipeline.sample_rate);
    if (auto written = backend.write_audio({zeros.data(), bytes}, item.silence_at + offset); !written) return written;
    frames += bytes / pipeline.block_align;
    left -= bytes;
  }
  return {};
}

Result transcode_items(Pipeline& pipeline) {
  TranscodeBackend& backend = *pipeline.backend;
  if (auto started = backend.start(); !started) return started;
  bool faster_left = backend.can_speed_up();
  pipeline.set_faster_left(faster_left);
  bool video_ended = false;
  bool audio_ended = false;
  SpeedGovernor governor;
  std::uint64_t drops_seen = 0;
  while (!video_ended || !audio_ended) {
    std::size_t waiting = 0;
    std::uint64_t drops = 0;
    Item item = pipeline.pop(waiting, drops);
    Result step = item.silence > 0 ? write_silence(backend, pipeline, item) : Result{};
    switch (item.kind) {
      case Item::Kind::Video: {
        const std::int64_t began = clock::monotonic_now_100ns();
        step = backend.write_video(*item.picture, item.timestamp);
        const std::int64_t now = clock::monotonic_now_100ns();
        // Drops seen at a picture only: a sound item in between must not take the news.
        const bool dropping = std::exchange(drops_seen, drops) != drops;
        if (step) {
          steer(backend, governor, governor.observe(now, now - began, waiting, pipeline.max_video, dropping), dropping,
                now);
          if (backend.can_speed_up() != faster_left) pipeline.set_faster_left(faster_left = !faster_left);
        }
        break;
      }
      case Item::Kind::Audio:
        if (step) step = backend.write_audio(item.pcm, item.timestamp);
        break;
      case Item::Kind::VideoEnd:
        video_ended = true;
        step = backend.end_video();
        break;
      case Item::Kind::AudioEnd:
        audio_ended = true;
        if (step) step = backend.end_audio();
        break;
    }
    pipeline.recycle(item);
    av_frame_free(&item.picture);
    if (!step) return step;
  }
  return backend.finish();
}

}  // namespace

std::size_t SpareTrim::after_change(std::int64_t now, std::size_t spares) {
  if (!window_start_) {
    window_start_ = now;
    fewest_ = spares;
  }
  fewest_ = std::min(fewest_, spares);
  if (now - *window_start_ < window_) return 0;
  const std::size_t let_go = fewest_ > keep_ ? fewest_ - keep_ : 0;
  window_start_ = now;
  fewest_ = spares - let_go;
  return let_go;
}

SpeedGovernor::Move SpeedGovernor::observe(std::int64_t now, std::int64_t busy, std::size_t waiting, std::size_t bound,
                                           bool dropping) {
  if (!window_start_) window_start_ = now;
  if (dropping || (bound >= 2 && waiting * 2 >= bound)) {
    // No room shows in a window that fell behind.
    window_start_ = now;
    window_busy_ = 0;
    if (!behind_since_) behind_since_ = now;
    // Pictures being lost: the steps are walked at once, while there are steps to take;
    // straight after a step taken while only behind, which was a small one.
    if (dropping && !refused_) {
      const std::int64_t settle = last_move_dropping_ ? kSettleDropping : 0;
      asking_dropping_ = true;
      return now - last_move_ >= settle ? Move::Faster : Move::Stay;
    }
    asking_dropping_ = false;
    if (now - *behind_since_ >= kBehindHold && now - last_move_ >= kSettle) return Move::Faster;
    return Move::Stay;
  }
  behind_since_.reset();
  window_busy_ += busy;
  const std::int64_t span = now - *window_start_;
  if (span < calm_) return Move::Stay;
  const double share = static_cast<double>(window_busy_) / static_cast<double>(span);
  window_start_ = now;
  window_busy_ = 0;
  return step_ > 0 && share < kRoom ? Move::Slower : Move::Stay;
}

void SpeedGovernor::moved(Move move, bool taken, std::int64_t now) {
  last_move_ = now;
  last_move_dropping_ = move == Move::Faster && asking_dropping_;
  behind_since_.reset();
  window_start_ = now;
  window_busy_ = 0;
  // A step back makes a faster step there again.
  if (move == Move::Faster) refused_ = !taken;
  if (move == Move::Slower && taken) refused_ = false;
  if (!taken) return;
  if (move == Move::Faster) {
    ++step_;
    if (now - last_return_ < kRelapse) calm_ = std::min(calm_ * 2, kMaxCalm);
  } else if (move == Move::Slower) {
    --step_;
    last_return_ = now;
  }
}

namespace {

void run_transcode(std::shared_ptr<Pipeline> pipeline) {
  Result outcome;
  try {
    outcome = transcode_items(*pipeline);
  } catch (const std::exception& e) {
    outcome = std::unexpected(VideoEncoderError::libav_error(e.what()));
  } catch (...) {
    outcome = std::unexpected(VideoEncoderError::libav_error("the transcode ended abnormally"));
  }
  // A failure is visible from here on: a sender that sees it joins this thread, so it
  // still waits for the release below.
  if (!outcome) {
    {
      std::lock_guard lock(pipeline->mutex);
      pipeline->error = outcome.error();
    }
    pipeline->failed.store(true, std::memory_order_release);
  }
  // Codecs, muxer and output file are released here, before the join returns.
  try {
    pipeline->backend.reset();
  } catch (...) {}
  pipeline->close(outcome);
}

}  // namespace

struct EncoderState {
  VideoEncoderSettings video;
  AudioEncoderSettings audio;
  PictureFormat format;
  std::string codec;
  // Declared before the pipeline: destroyed after every picture it handed out is freed.
  std::unique_ptr<PictureStore> pictures;
  std::shared_ptr<Pipeline> pipeline = std::make_shared<Pipeline>();
  thread::NamedThread thread;  // "media:encode"
  // A reference to the last converted picture, for repeats and thumbnails.
  AVFrame* last_picture = nullptr;
  bool key_pending = false;
  std::uint64_t dropped = 0;
  std::int64_t drops_logged_at = std::numeric_limits<std::int64_t>::min();
  std::uint64_t audio_dropped = 0;  // PCM frames
  std::int64_t audio_drops_logged_at = std::numeric_limits<std::int64_t>::min();

  std::optional<std::int64_t> first_timestamp;
  std::uint64_t audio_samples_sent = 0;
  std::uint32_t block_align = 0;
  std::uint32_t sample_rate = 0;
  bool ended = false;
  std::optional<VideoEncoderError> sticky;
  std::optional<Result> finish_outcome;

  ~EncoderState() {
    end_streams();
    if (thread.joinable()) thread.join();
    pipeline.reset();
    av_frame_free(&last_picture);
  }

  void end_streams() {
    if (ended) return;
    ended = true;
    Item video_end{Item::Kind::VideoEnd};
    Item audio_end{Item::Kind::AudioEnd};
    pipeline->push(video_end);
    pipeline->push(audio_end);
  }

  // The transcode's failure, once its thread is joined; kept for every later call.
  std::optional<VideoEncoderError> take_failure() {
    if (sticky) return sticky;
    if (!pipeline->failed.load(std::memory_order_acquire)) return std::nullopt;
    if (thread.joinable()) thread.join();
    std::lock_guard lock(pipeline->mutex);
    sticky = pipeline->error;
    return sticky;
  }

  Result transcode_check() {
    if (auto failure = take_failure()) return std::unexpected(*failure);
    return {};
  }

  Result send_failed(VideoEncoderError closed_error) {
    if (auto failure = take_failure()) return std::unexpected(*failure);
    return std::unexpected(std::move(closed_error));
  }

  std::int64_t stamp(std::int64_t time) {
    if (!first_timestamp) {
      first_timestamp = time;
      return 0;
    }
    return time - *first_timestamp;
  }

  AVFrame* take_picture_shell() {
    {
      std::lock_guard lock(pipeline->mutex);
      if (!pipeline->spare_pictures.empty()) {
        AVFrame* picture = pipeline->spare_pictures.back();
        pipeline->spare_pictures.pop_back();
        return picture;
      }
    }
    return av_frame_alloc();
  }

  // A picture in the backend's format holding the converted frame; kept as the last picture.
  AVFrame* convert(const std::uint8_t* data, int stride, int width, int height) {
    AVFrame* picture = take_picture_shell();
    if (picture == nullptr) return nullptr;
    picture->buf[0] = pictures->get();
    if (picture->buf[0] == nullptr) {
      av_frame_free(&picture);
      return nullptr;
    }
    picture->format = format.pixel_format;
    picture->width = format.coded_width;
    picture->height = format.coded_height;
    av_image_fill_arrays(picture->data, picture->linesize, picture->buf[0]->data,
                         static_cast<AVPixelFormat>(format.pixel_format), format.coded_width, format.coded_height,
                         kPlaneAlign);
    picture->extended_data = picture->data;
    convert_bgra(data, stride, width, height, *picture, static_cast<int>(video.width), static_cast<int>(video.height));
    if (last_picture == nullptr) last_picture = av_frame_alloc();
    if (last_picture != nullptr) {
      av_frame_unref(last_picture);
      // A failed ref leaves it empty: a repeat then sends nothing, as before the first picture.
      (void)av_frame_ref(last_picture, picture);
    }
    return picture;
  }

  Result check_video_send() {
    if (video.disabled) return std::unexpected(VideoEncoderError::of(VideoEncoderError::Kind::VideoDisabled));
    if (auto failure = take_failure()) return std::unexpected(*failure);
    if (ended) return std::unexpected(VideoEncoderError::frame_send_error());
    return {};
  }

  // Whether a drop is to be logged: at most once a second.
  static bool log_due(std::int64_t& logged_at) {
    const std::int64_t now = clock::monotonic_now_100ns();
    if (logged_at != std::numeric_limits<std::int64_t>::min() && now - logged_at < kTicksPerSecond) return false;
    logged_at = now;
    return true;
  }

  void count_drop() {
    ++dropped;
    if (log_due(drops_logged_at))
      log::warn(log::kTarget, "the {} encoder is behind: {} frames dropped so far", codec, dropped);
  }

  void count_audio_drop(std::uint64_t frames) {
    audio_dropped += frames;
    if (log_due(audio_drops_logged_at)) {
      log::warn(log::kTarget, "the {} encoder is behind: {} ms of sound made silent so far", codec,
                audio_dropped * 1000 / sample_rate);
    }
  }

  // Queues a converted picture (taken over), as a key frame when one is pending.
  Result enqueue_picture(AVFrame* picture, std::int64_t timestamp) {
    picture->pict_type = key_pending ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    Item item{Item::Kind::Video, picture, {}, timestamp};
    switch (pipeline->push(item)) {
      case Pipeline::Push::Queued: key_pending = false; return transcode_check();
      case Pipeline::Push::Full:
        av_frame_free(&item.picture);
        count_drop();
        return transcode_check();
      case Pipeline::Push::Closed: break;
    }
    av_frame_free(&item.picture);
    return send_failed(VideoEncoderError::frame_send_error());
  }

  Result queue_picture(const std::uint8_t* data, int stride, int width, int height, std::int64_t time) {
    if (auto ok = check_video_send(); !ok) return ok;
    const std::int64_t timestamp = stamp(time);
    // A full queue drops the picture before it costs a conversion.
    if (pipeline->refuse_video()) {
      count_drop();
      return transcode_check();
    }
    AVFrame* picture = convert(data, stride, width, height);
    if (picture == nullptr) return std::unexpected(VideoEncoderError::libav_error(av_error_text(AVERROR(ENOMEM))));
    return enqueue_picture(picture, timestamp);
  }

  Result repeat_picture(std::int64_t time) {
    if (auto ok = check_video_send(); !ok) return ok;
    if (last_picture == nullptr || last_picture->buf[0] == nullptr) return {};
    AVFrame* picture = take_picture_shell();
    if (picture == nullptr || av_frame_ref(picture, last_picture) < 0) {
      av_frame_free(&picture);
      return std::unexpected(VideoEncoderError::libav_error(av_error_text(AVERROR(ENOMEM))));
    }
    return enqueue_picture(picture, stamp(time));
  }

  std::vector<std::uint8_t> last_bgra() const {
    if (last_picture == nullptr || last_picture->buf[0] == nullptr) return {};
    const int width = static_cast<int>(video.width);
    const int height = static_cast<int>(video.height);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
    const AVFrame& p = *last_picture;
    if (p.format == AV_PIX_FMT_NV12) {
      libyuv::NV12ToARGB(p.data[0], p.linesize[0], p.data[1], p.linesize[1], out.data(), width * 4, width, height);
    } else {
      libyuv::I420ToARGB(p.data[0], p.linesize[0], p.data[1], p.linesize[1], p.data[2], p.linesize[2], out.data(),
                         width * 4, width, height);
    }
    return out;
  }

  Result queue_audio(std::span<const std::uint8_t> pcm) {
    if (audio.disabled) return std::unexpected(VideoEncoderError::of(VideoEncoderError::Kind::AudioDisabled));
    if (auto failure = take_failure()) return std::unexpected(*failure);
    if (ended) return std::unexpected(VideoEncoderError::audio_send_error());
    const std::uint64_t frames = pcm.size() / block_align;
    const auto product = static_cast<unsigned __int128>(audio_samples_sent) * kTicksPerSecond;
    const auto timestamp = static_cast<std::int64_t>(static_cast<std::uint64_t>(product / sample_rate));
    Item item{Item::Kind::Audio, nullptr, {}, timestamp};
    {
      std::lock_guard lock(pipeline->mutex);
      if (!pipeline->spare_pcm.empty()) {
        item.pcm = std::move(pipeline->spare_pcm.back());
        pipeline->spare_pcm.pop_back();
      }
    }
    item.pcm.assign(pcm.begin(), pcm.end());
    switch (pipeline->push(item)) {
      case Pipeline::Push::Queued: break;
      case Pipeline::Push::Full: count_audio_drop(frames); break;
      case Pipeline::Push::Closed: return send_failed(VideoEncoderError::audio_send_error());
    }
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - audio_samples_sent;
    audio_samples_sent += frames < room ? frames : room;
    return transcode_check();
  }

  Result finish() {
    if (finish_outcome) return *finish_outcome;
    end_streams();
    if (thread.joinable()) thread.join();
    Result outcome;
    if (sticky) {
      outcome = std::unexpected(*sticky);
    } else {
      std::lock_guard lock(pipeline->mutex);
      if (pipeline->error) outcome = std::unexpected(*pipeline->error);
    }
    finish_outcome = outcome;
    return outcome;
  }
};

Result validate_settings(const VideoEncoderSettings& video, const AudioEncoderSettings& audio) {
  auto refuse = [](std::string reason) {
    return std::unexpected(VideoEncoderError::invalid_settings(std::move(reason)));
  };
  if (video.disabled && audio.disabled) return refuse("an encoder needs a video or an audio stream");
  if (!video.disabled) {
    if (video.width == 0 || video.height == 0) return refuse("the video size must be above 0");
    if (video.width > 16384 || video.height > 16384) return refuse("the video size is too large");
    if (video.frame_rate == 0) return refuse("the frame rate must be above 0");
    if (video.bitrate == 0) return refuse("the video bitrate must be above 0");
  }
  if (!audio.disabled) {
    if (audio.bits_per_sample != 16) return refuse("audio input must be 16 bits per sample");
    if (audio.sample_rate == 0) return refuse("the audio sample rate must be above 0");
    if (audio.channel_count == 0) return refuse("the audio channel count must be above 0");
    if (audio.bitrate == 0) return refuse("the audio bitrate must be above 0");
  }
  return {};
}

std::expected<VideoEncoder, VideoEncoderError> make_video_encoder(const VideoEncoderSettings& video,
                                                                  const AudioEncoderSettings& audio,
                                                                  std::unique_ptr<TranscodeBackend> backend) {
  if (auto valid = validate_settings(video, audio); !valid) return std::unexpected(valid.error());
  auto state = std::make_unique<EncoderState>();
  state->video = video;
  state->audio = audio;
  state->format = backend->picture_format();
  state->codec = std::string(backend->codec_name());
  state->block_align = audio.bits_per_sample / 8 * audio.channel_count;
  state->sample_rate = audio.sample_rate;
  if (!video.disabled) {
    const int bytes = av_image_get_buffer_size(static_cast<AVPixelFormat>(state->format.pixel_format),
                                               state->format.coded_width, state->format.coded_height, kPlaneAlign);
    if (bytes <= 0) return std::unexpected(VideoEncoderError::libav_error(av_error_text(bytes)));
    state->pictures = std::make_unique<PictureStore>(static_cast<std::size_t>(bytes));
    state->pipeline->pictures = state->pictures.get();
  }
  const std::size_t one_second = std::clamp<std::size_t>(video.frame_rate, 1, 1000);
  const std::size_t fit = state->pictures ? kQueueBytes / state->pictures->bytes() : one_second;
  state->pipeline->max_video = std::clamp(fit, std::min(kMinQueued, one_second), one_second);
  state->pipeline->stretched_video = std::min(state->pipeline->max_video * kStretch, one_second);
  if (!audio.disabled) {
    state->pipeline->block_align = state->block_align;
    state->pipeline->sample_rate = audio.sample_rate;
    state->pipeline->max_audio = kQueuedAudioSeconds * audio.sample_rate * state->block_align;
    state->pipeline->audio_wake = kAudioWakeMs * audio.sample_rate / 1000 * state->block_align;
  }
  state->pipeline->backend = std::move(backend);
  try {
    state->thread = thread::NamedThread("media:encode", [pipeline = state->pipeline] { run_transcode(pipeline); });
  } catch (const std::system_error& e) {
    state->ended = true;  // nothing to end: no thread reads the queue
    return std::unexpected(VideoEncoderError::libav_error(fs::os_error_text(e.code())));
  }
  return VideoEncoder(std::move(state));
}

}  // namespace detail

VideoEncoder::VideoEncoder(std::unique_ptr<detail::EncoderState> state) : state_(std::move(state)) {}
VideoEncoder::VideoEncoder(VideoEncoder&&) noexcept = default;
VideoEncoder& VideoEncoder::operator=(VideoEncoder&&) noexcept = default;
VideoEncoder::~VideoEncoder() = default;

VideoEncoder::Result VideoEncoder::send_frame(const engine::Frame& frame) {
  if (!state_) return std::unexpected(VideoEncoderError::frame_send_error());
  if (frame.format != engine::ColorFormat::Bgra8) {
    return std::unexpected(VideoEncoderError{VideoEncoderError::Kind::UnsupportedFrameFormat, {}, frame.format});
  }
  const int stride = frame.stride > 0 ? frame.stride : frame.width * 4;
  return state_->queue_picture(frame.data, stride, frame.width, frame.height, frame.system_relative_time);
}

VideoEncoder::Result VideoEncoder::send_frame_buffer(std::span<const std::uint8_t> bgra, std::int64_t time_100ns) {
  if (!state_) return std::unexpected(VideoEncoderError::frame_send_error());
  const int width = static_cast<int>(state_->video.width);
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  // A short buffer fills only the rows it holds; the rest stays black.
  const int rows = row == 0 ? 0 : static_cast<int>(std::min<std::size_t>(bgra.size() / row, state_->video.height));
  return state_->queue_picture(bgra.empty() ? nullptr : bgra.data(), static_cast<int>(row), width, rows, time_100ns);
}

VideoEncoder::Result VideoEncoder::send_audio_buffer(std::span<const std::uint8_t> pcm) {
  if (!state_) return std::unexpected(VideoEncoderError::audio_send_error());
  return state_->queue_audio(pcm);
}

VideoEncoder::Result VideoEncoder::repeat_last_frame(std::int64_t time_100ns) {
  if (!state_) return std::unexpected(VideoEncoderError::frame_send_error());
  return state_->repeat_picture(time_100ns);
}

VideoEncoder::Result VideoEncoder::request_key_frame() {
  if (!state_) return std::unexpected(VideoEncoderError::frame_send_error());
  if (auto failure = state_->take_failure()) return std::unexpected(*failure);
  state_->key_pending = true;
  return {};
}

std::uint64_t VideoEncoder::frames_dropped() const { return state_ ? state_->dropped : 0; }

std::vector<std::uint8_t> VideoEncoder::last_picture_bgra() const {
  return state_ ? state_->last_bgra() : std::vector<std::uint8_t>{};
}

std::function<bool(std::chrono::milliseconds)> VideoEncoder::drain_point() const {
  if (!state_) return [](std::chrono::milliseconds) { return true; };
  std::shared_ptr<detail::Pipeline> pipeline = state_->pipeline;
  std::uint64_t target = 0;
  {
    std::lock_guard lock(pipeline->mutex);
    target = pipeline->pushed;
  }
  return [pipeline = std::move(pipeline), target](std::chrono::milliseconds timeout) {
    pipeline->ready.notify_one();  // sound that has not yet woken the transcode
    std::unique_lock lock(pipeline->mutex);
    return pipeline->drained.wait_for(lock, timeout, [&] { return pipeline->closed || pipeline->processed >= target; });
  };
}

VideoEncoder::Result VideoEncoder::finish() {
  if (!state_) return std::unexpected(VideoEncoderError::frame_send_error());
  return state_->finish();
}

std::uint32_t VideoEncoder::width() const { return state_ ? state_->video.width : 0; }
std::uint32_t VideoEncoder::height() const { return state_ ? state_->video.height : 0; }
bool VideoEncoder::audio_disabled() const { return !state_ || state_->audio.disabled; }
bool VideoEncoder::video_disabled() const { return !state_ || state_->video.disabled; }
std::string_view VideoEncoder::codec_name() const { return state_ ? std::string_view(state_->codec) : ""; }
std::uint64_t VideoEncoder::audio_samples_sent() const { return state_ ? state_->audio_samples_sent : 0; }

std::expected<PacketEncoder, VideoEncoderError> create_packet_encoder(const VideoEncoderSettings& video,
                                                                      const AudioEncoderSettings& audio,
                                                                      PacketSink sink) {
  if (auto valid = detail::validate_settings(video, audio); !valid) return std::unexpected(valid.error());
  auto backend = detail::open_libav_backend(video, audio, std::move(sink));
  if (!backend) return std::unexpected(backend.error());
  auto header = (*backend)->stream_header();
  auto encoder = detail::make_video_encoder(video, audio, std::move(*backend));
  if (!encoder) return std::unexpected(encoder.error());
  return PacketEncoder{std::move(*encoder), std::move(header)};
}

std::expected<void, VideoEncoderError> write_packets_mp4(const StreamHeader& header, std::span<const PacketRef> packets,
                                                         std::int64_t start, std::int64_t end, MemoryStream& out) {
  return detail::mux_packets(header, packets, start, end, &out);
}

std::expected<void, VideoEncoderError> write_packets_mp4(const StreamHeader& header, std::span<const PacketRef> packets,
                                                         std::int64_t start, std::int64_t end, int fd) {
  return detail::mux_packets(header, packets, start, end, fd);
}

std::expected<VideoEncoder, VideoEncoderError> create_file_encoder(const VideoEncoderSettings& video,
                                                                   const AudioEncoderSettings& audio,
                                                                   const std::filesystem::path& path) {
  if (auto valid = detail::validate_settings(video, audio); !valid) return std::unexpected(valid.error());
  // O_EXCL: a recording never overwrites a file that is already there.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(VideoEncoderError::io_error(fs::os_error_text(errno)));
  auto backend = detail::open_file_sink(video, audio, fd, path);
  auto encoder =
      backend ? detail::make_video_encoder(video, audio, std::move(*backend)) : std::unexpected(backend.error());
  // A recording that never started leaves no empty file behind in the clip folder.
  if (!encoder) ::unlink(path.c_str());
  return encoder;
}

VideoEncoder::Result finish_encoder(VideoEncoder&& encoder) {
  VideoEncoder taken = std::move(encoder);
  return taken.finish();
}

}  // namespace pelko::media
