// Cue playback through PulseAudio on a thread of its own ("cues:play").
//
// The thread runs a libpulse main loop; play() only stores the cue and wakes the
// loop. Each cue is one playback stream fed straight from the embedded image;
// a newer cue disconnects the old stream at once, which is the cut-off. A lost
// or missing server costs nothing: the cue is dropped and the next one tries to
// connect again.
#include <poll.h>
#include <pulse/pulseaudio.h>

#include <mutex>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/thread.h"
#include "engine/cues/player.h"
#include "engine/cues/sounds.h"

namespace pelko::cues {
namespace {

class PulseCuePlayer final : public CuePlayer {
 public:
  explicit PulseCuePlayer(std::optional<std::string> server) : server_(std::move(server)), loop_(pa_mainloop_new()) {
    if (loop_) {
      pa_mainloop_set_poll_func(loop_, &PulseCuePlayer::poll_unless_asked, this);
      worker_ = thread::NamedThread("cues:play", [this] { run(); });
    }
  }

  ~PulseCuePlayer() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    if (loop_) pa_mainloop_wakeup(loop_);
    if (worker_.joinable()) worker_.join();
    if (loop_) pa_mainloop_free(loop_);
  }

  void play(std::uint8_t cue) override {
    if (cue >= kCueCount || !loop_) return;
    {
      std::lock_guard lock(mutex_);
      requested_ = cue;
    }
    pa_mainloop_wakeup(loop_);
  }

 private:
  // Everything below runs on the worker thread only.
  void run() {
    while (true) {
      std::optional<std::uint8_t> cue;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        cue = std::exchange(requested_, std::nullopt);
      }
      if (cue) start(*cue);
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) break;
      // Streams and contexts are released here, never inside their own callbacks.
      if (stream_done_) end_stream();
      settle_unborn();
      if (context_failed_) drop_context();
    }
    end_stream();
    drop_context();
  }

  // The loop's poll. pa_mainloop_wakeup alone can be lost: the loop empties its wakeup
  // pipe when it prepares, so a cue or stop asked for after run() last looked but before
  // that would wait for the next server event, or for ever. Asked for by then, it is seen
  // here; asked for later, its wakeup ends the poll.
  static int poll_unless_asked(pollfd* fds, unsigned long count, int timeout_ms, void* self) {
    auto* p = static_cast<PulseCuePlayer*>(self);
    {
      std::lock_guard lock(p->mutex_);
      if (p->stopping_ || p->requested_) timeout_ms = 0;
    }
    return ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
  }

  void start(std::uint8_t cue) {
    end_stream();
    waiting_ = cue;
    if (!context_ && !connect()) {
      waiting_.reset();
      return;
    }
    if (pa_context_get_state(context_) == PA_CONTEXT_READY) open_waiting_stream();
  }

  bool connect() {
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Pelko Clips");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "pelko-clips");
    context_ = pa_context_new_with_proplist(pa_mainloop_get_api(loop_), "Pelko Clips", props);
    pa_proplist_free(props);
    if (!context_) return false;
    pa_context_set_state_callback(context_, &PulseCuePlayer::on_context_state, this);
    if (pa_context_connect(context_, server_ ? server_->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      log::debug(log::kTarget, "sound cues: {}", pa_strerror(pa_context_errno(context_)));
      drop_context();
      return false;
    }
    return true;
  }

  static void on_context_state(pa_context* c, void* self) {
    auto* p = static_cast<PulseCuePlayer*>(self);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY: p->open_waiting_stream(); break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        log::debug(log::kTarget, "sound cues: {}", pa_strerror(pa_context_errno(c)));
        p->context_failed_ = true;
        p->stream_done_ = true;
        break;
      default: break;
    }
  }

  void open_waiting_stream() {
    if (!waiting_) return;
    std::uint8_t cue = *std::exchange(waiting_, std::nullopt);
    auto pcm = read_wav(cue_wav(cue));
    if (!pcm) return;
    pcm_ = *pcm;
    offset_ = 0;
    pa_sample_spec spec{PA_SAMPLE_S16LE, pcm_.sample_rate, static_cast<std::uint8_t>(pcm_.channels)};
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "event");
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, std::string(cue_name(cue)).c_str());
    stream_ = pa_stream_new_with_proplist(context_, nullptr, &spec, nullptr, props);
    pa_proplist_free(props);
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, &PulseCuePlayer::on_stream_state, this);
    pa_stream_set_write_callback(stream_, &PulseCuePlayer::on_writable, this);
    if (pa_stream_connect_playback(stream_, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0)
      stream_done_ = true;
  }

  static void on_stream_state(pa_stream* s, void* self) {
    auto state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
      static_cast<PulseCuePlayer*>(self)->stream_done_ = true;
  }

  static void on_writable(pa_stream* s, std::size_t bytes, void* self) {
    auto* p = static_cast<PulseCuePlayer*>(self);
    std::size_t left = p->pcm_.samples.size() - p->offset_;
    std::size_t n = bytes < left ? bytes : left;
    if (n > 0 && pa_stream_write(s, p->pcm_.samples.data() + p->offset_, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      p->stream_done_ = true;
      return;
    }
    p->offset_ += n;
    if (p->offset_ == p->pcm_.samples.size() && !p->drain_) {
      pa_stream_set_write_callback(s, nullptr, nullptr);
      p->drain_ = pa_stream_drain(s, &PulseCuePlayer::on_drained, p);
    }
  }

  static void on_drained(pa_stream*, int, void* self) { static_cast<PulseCuePlayer*>(self)->stream_done_ = true; }

  void end_stream() {
    if (drain_) {
      pa_operation_cancel(drain_);
      pa_operation_unref(drain_);
      drain_ = nullptr;
    }
    if (stream_) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      if (pa_stream_get_state(stream_) == PA_STREAM_CREATING) {
        // The server is still making it and refuses a disconnect until then;
        // dropped now, it would live on there, silent, as long as the context.
        unborn_.push_back(stream_);
      } else {
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
      }
      stream_ = nullptr;
    }
    stream_done_ = false;
  }

  // Cut-off streams that were still being made: each goes once the server has it.
  void settle_unborn() {
    std::erase_if(unborn_, [](pa_stream* s) {
      auto state = pa_stream_get_state(s);
      if (state == PA_STREAM_CREATING) return false;
      if (state == PA_STREAM_READY) pa_stream_disconnect(s);
      pa_stream_unref(s);
      return true;
    });
  }

  void drop_context() {
    end_stream();
    if (context_) {
      // Ends every stream of the context, the unborn ones too.
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    for (pa_stream* s : unborn_) pa_stream_unref(s);
    unborn_.clear();
    context_failed_ = false;
    waiting_.reset();
  }

  const std::optional<std::string> server_;
  pa_mainloop* const loop_;
  thread::NamedThread worker_;

  std::mutex mutex_;
  std::optional<std::uint8_t> requested_;
  bool stopping_ = false;

  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_operation* drain_ = nullptr;
  std::vector<pa_stream*> unborn_;
  std::optional<std::uint8_t> waiting_;  // cue to open once the context is ready
  Pcm pcm_;
  std::size_t offset_ = 0;
  bool stream_done_ = false;
  bool context_failed_ = false;
};

}  // namespace

std::unique_ptr<CuePlayer> make_pulse_cue_player(std::optional<std::string> server) {
  return std::make_unique<PulseCuePlayer>(std::move(server));
}

}  // namespace pelko::cues
