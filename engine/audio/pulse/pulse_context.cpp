#include "engine/audio/pulse/pulse_context.h"

#include "engine/audio/names.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <type_traits>
#include <utility>

namespace pelko::audio::pulse {

std::string error_text(int code) {
  const char* text = pa_strerror(code);
  return text ? text : "Unknown error code";
}

// The main loop as a context sees it. When a socket turns readable the library drops its
// io event (it waits for nothing else), and makes a new one after its read; pa_mainloop
// writes its wakeup pipe at each and reads it back before the next poll: four system
// calls around every read, two reads a packet. Only the connection's own thread polls its
// loop, so such changes need only reach the next poll: they are kept here, and apply()
// hands on what is left of them just before each poll. A new event on the socket of one
// dropped meanwhile takes the dropped one's place, so a read's drop and remake cost
// nothing. Every event is a proxy of the loop's own, so that its callbacks are given this
// interface (the library checks that they get the one it was given).
//
// A pass of the loop also reads its wakeup pipe before each poll, and the library reads a
// packet's header and its body in separate callbacks: draining what has arrived through
// the loop costs a read, a poll and the read of the data for each half of a packet.
// drain_input() polls the events that want input itself and calls their callbacks, as the
// loop's dispatch would, without the pipe.
struct DeferredIoApi {
  explicit DeferredIoApi(pa_mainloop_api* loop);
  // Hands the io events' changes to the loop; before every poll.
  void apply();
  // Calls the callbacks of the events whose descriptors are readable now, again while
  // any is (at most `most` rounds); timers and deferred work wait for the next pass.
  void drain_input(int most);

  pa_mainloop_api api{};
  pa_mainloop_api* inner = nullptr;
  std::vector<struct IoProxy*> changed;
  std::vector<struct IoProxy*> live;  // every proxy the loop still holds
  std::vector<pollfd> polled;
  std::vector<struct IoProxy*> polled_for;
};

// What the context holds as an event (the types are opaque to it): the loop's event,
// and the context's callback and destroy callback.
template <typename E, typename Callback, typename Destroy>
struct EventProxy {
  using Event = E;
  DeferredIoApi* owner = nullptr;
  Event* inner = nullptr;
  Callback callback = nullptr;
  void* userdata = nullptr;
  Destroy destroy = nullptr;

  Event* outer() { return reinterpret_cast<Event*>(this); }
  static EventProxy* of(Event* e) { return reinterpret_cast<EventProxy*>(e); }
};

struct IoProxy : EventProxy<pa_io_event, pa_io_event_cb_t, pa_io_event_destroy_cb_t> {
  int fd = -1;
  pa_io_event_flags_t wanted = PA_IO_EVENT_NULL;
  pa_io_event_flags_t applied = PA_IO_EVENT_NULL;
  bool freed = false;   // by the context; the loop's event goes at apply() unless taken again
  bool queued = false;  // in owner->changed
  static IoProxy* of(pa_io_event* e) { return reinterpret_cast<IoProxy*>(e); }
};
using TimeProxy = EventProxy<pa_time_event, pa_time_event_cb_t, pa_time_event_destroy_cb_t>;
using DeferProxy = EventProxy<pa_defer_event, pa_defer_event_cb_t, pa_defer_event_destroy_cb_t>;

namespace {

DeferredIoApi& owner_of(pa_mainloop_api* a) { return *static_cast<DeferredIoApi*>(a->userdata); }

// The loop lets an event go after its free (or when the loop is freed); the proxy goes with it.
template <typename Proxy, typename Event>
void gone(pa_mainloop_api*, Event*, void* data) {
  auto* p = static_cast<Proxy*>(data);
  if (p->destroy) p->destroy(&p->owner->api, p->outer(), p->userdata);
  if constexpr (std::is_same_v<Proxy, IoProxy>) std::erase(p->owner->live, p);
  delete p;
}

// The loop's own `Function` on the proxied event.
template <typename Proxy, auto Function, typename... Args>
void pass_on(typename Proxy::Event* e, Args... args) {
  auto* p = Proxy::of(e);
  (p->owner->inner->*Function)(p->inner, args...);
}

template <typename Proxy, typename Callback>
std::unique_ptr<Proxy> proxy(pa_mainloop_api* a, Callback callback, void* userdata) {
  auto p = std::make_unique<Proxy>();
  p->owner = &owner_of(a);
  p->callback = callback;
  p->userdata = userdata;
  return p;
}

void queue(IoProxy& p) {
  if (std::exchange(p.queued, true)) return;
  p.owner->changed.push_back(&p);
}

pa_io_event* io_new(pa_mainloop_api* a, int fd, pa_io_event_flags_t events, pa_io_event_cb_t callback, void* userdata) {
  auto& owner = owner_of(a);
  for (auto* dropped : owner.changed) {
    if (!dropped->freed || dropped->fd != fd || dropped->destroy) continue;
    dropped->freed = false;
    dropped->callback = callback;
    dropped->userdata = userdata;
    dropped->wanted = events;
    return dropped->outer();
  }
  auto p = proxy<IoProxy>(a, callback, userdata);
  p->fd = fd;
  p->wanted = p->applied = events;
  auto* loop = owner.inner;
  p->inner = loop->io_new(
      loop, fd, events,
      [](pa_mainloop_api*, pa_io_event*, int ready_fd, pa_io_event_flags_t ready, void* data) {
        auto* self = static_cast<IoProxy*>(data);
        if (!self->freed) self->callback(&self->owner->api, self->outer(), ready_fd, ready, self->userdata);
      },
      p.get());
  if (!p->inner) return nullptr;
  loop->io_set_destroy(p->inner, gone<IoProxy, pa_io_event>);
  owner.live.push_back(p.get());
  return p.release()->outer();
}

void io_enable(pa_io_event* e, pa_io_event_flags_t events) {
  auto* p = IoProxy::of(e);
  p->wanted = events;
  queue(*p);
}

void io_free(pa_io_event* e) {
  auto* p = IoProxy::of(e);
  p->freed = true;
  queue(*p);
}

pa_time_event* time_new(pa_mainloop_api* a, const struct timeval* tv, pa_time_event_cb_t callback, void* userdata) {
  auto p = proxy<TimeProxy>(a, callback, userdata);
  auto* loop = p->owner->inner;
  p->inner = loop->time_new(
      loop, tv,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval* at, void* data) {
        auto* self = static_cast<TimeProxy*>(data);
        self->callback(&self->owner->api, self->outer(), at, self->userdata);
      },
      p.get());
  if (!p->inner) return nullptr;
  loop->time_set_destroy(p->inner, gone<TimeProxy, pa_time_event>);
  return p.release()->outer();
}

pa_defer_event* defer_new(pa_mainloop_api* a, pa_defer_event_cb_t callback, void* userdata) {
  auto p = proxy<DeferProxy>(a, callback, userdata);
  auto* loop = p->owner->inner;
  p->inner = loop->defer_new(
      loop,
      [](pa_mainloop_api*, pa_defer_event*, void* data) {
        auto* self = static_cast<DeferProxy*>(data);
        self->callback(&self->owner->api, self->outer(), self->userdata);
      },
      p.get());
  if (!p->inner) return nullptr;
  loop->defer_set_destroy(p->inner, gone<DeferProxy, pa_defer_event>);
  return p.release()->outer();
}

}  // namespace

DeferredIoApi::DeferredIoApi(pa_mainloop_api* loop) : inner(loop) {
  api.userdata = this;
  api.io_new = io_new;
  api.io_enable = io_enable;
  api.io_free = io_free;
  api.io_set_destroy = [](pa_io_event* e, pa_io_event_destroy_cb_t cb) { IoProxy::of(e)->destroy = cb; };
  api.time_new = time_new;
  api.time_restart = pass_on<TimeProxy, &pa_mainloop_api::time_restart, const struct timeval*>;
  api.time_free = pass_on<TimeProxy, &pa_mainloop_api::time_free>;
  api.time_set_destroy = [](pa_time_event* e, pa_time_event_destroy_cb_t cb) { TimeProxy::of(e)->destroy = cb; };
  api.defer_new = defer_new;
  api.defer_enable = pass_on<DeferProxy, &pa_mainloop_api::defer_enable, int>;
  api.defer_free = pass_on<DeferProxy, &pa_mainloop_api::defer_free>;
  api.defer_set_destroy = [](pa_defer_event* e, pa_defer_event_destroy_cb_t cb) { DeferProxy::of(e)->destroy = cb; };
  api.quit = [](pa_mainloop_api* a, int retval) {
    auto* own = owner_of(a).inner;
    own->quit(own, retval);
  };
}

void DeferredIoApi::apply() {
  for (auto* p : changed) {
    p->queued = false;
    if (p->freed) {
      inner->io_free(p->inner);  // the proxy goes when the loop lets the event go
    } else if (p->wanted != p->applied) {
      inner->io_enable(p->inner, p->wanted);
      p->applied = p->wanted;
    }
  }
  changed.clear();
}

void DeferredIoApi::drain_input(int most) {
  for (int round = 0; round < most; ++round) {
    polled.clear();
    polled_for.clear();
    for (auto* p : live) {
      if (p->freed || !(p->wanted & PA_IO_EVENT_INPUT)) continue;
      polled.push_back(pollfd{p->fd, POLLIN, 0});
      polled_for.push_back(p);
    }
    if (polled.empty() || poll(polled.data(), polled.size(), 0) <= 0) return;
    for (std::size_t i = 0; i < polled.size(); ++i) {
      auto* p = polled_for[i];
      const short ready = polled[i].revents;
      // An earlier callback of this round may have freed it (a lost connection); the proxy
      // itself stays until apply() hands the free on.
      if (ready == 0 || p->freed) continue;
      int flags = PA_IO_EVENT_NULL;
      if (ready & POLLIN) flags |= PA_IO_EVENT_INPUT;
      if (ready & POLLHUP) flags |= PA_IO_EVENT_HANGUP;
      if (ready & (POLLERR | POLLNVAL)) flags |= PA_IO_EVENT_ERROR;
      p->callback(&api, p->outer(), p->fd, static_cast<pa_io_event_flags_t>(flags), p->userdata);
    }
  }
}

PulseConnection::PulseConnection() : loop_(pa_mainloop_new()) {
  if (loop_) api_ = std::make_unique<DeferredIoApi>(pa_mainloop_get_api(loop_));
}

PulseConnection::~PulseConnection() {
  if (context_) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  // Frees the io events the context left, and with them their proxies; api_ goes after.
  if (loop_) pa_mainloop_free(loop_);
}

bool PulseConnection::usable() const { return context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

std::string PulseConnection::last_error() const {
  return error_text(context_ ? pa_context_errno(context_) : PA_ERR_INTERNAL);
}

std::expected<void, std::string> PulseConnection::connect(const char* client_name, Clock::duration limit) {
  if (!loop_) return std::unexpected(error_text(PA_ERR_INTERNAL));
  context_ = pa_context_new(&api_->api, client_name);
  if (!context_) return std::unexpected(error_text(PA_ERR_INTERNAL));
  // Starting an audio server is the desktop's business, not ours.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return std::unexpected(last_error());
  auto state = [&] { return pa_context_get_state(context_); };
  bool settled =
      run_until([&] { return state() == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state()); }, Clock::now() + limit);
  if (state() == PA_CONTEXT_READY) return {};
  if (!settled) return std::unexpected(error_text(PA_ERR_TIMEOUT));
  return std::unexpected(last_error());
}

int PulseConnection::iterate(std::chrono::microseconds max_wait) {
  if (api_) api_->apply();
  if (pa_mainloop_prepare(loop_, static_cast<int>(max_wait.count())) < 0) return 0;
  if (pa_mainloop_poll(loop_) < 0) return 0;
  return std::max(pa_mainloop_dispatch(loop_), 0);
}

void PulseConnection::drain_ready(int most) {
  if (api_) api_->drain_input(most);
}

void PulseConnection::wakeup() {
  if (loop_) pa_mainloop_wakeup(loop_);
}

bool PulseConnection::run_until(const std::function<bool()>& done, Clock::time_point deadline) {
  if (cap_) deadline = std::min(deadline, *cap_);
  while (!done()) {
    auto now = Clock::now();
    if (now >= deadline || (abandon_ && abandon_())) return false;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    iterate(std::min(left, std::chrono::microseconds(100000)) + std::chrono::microseconds(1));
  }
  return true;
}

bool PulseConnection::wait(pa_operation* operation, Clock::time_point deadline) {
  if (!operation) return false;
  bool finished =
      run_until([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING || !usable(); }, deadline);
  bool done = finished && pa_operation_get_state(operation) == PA_OPERATION_DONE;
  if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return done;
}

// The error for a request that did not complete: the context's error, or Timeout.
static std::string request_error(PulseConnection& c, bool timed_out) {
  return timed_out && c.usable() ? error_text(PA_ERR_TIMEOUT) : c.last_error();
}

template <typename Result>
struct Reply {
  std::optional<Result> value;
  bool end = false;
  bool missing = false;
};

template <typename Result>
static std::expected<Result, std::string> finish(PulseConnection& c, pa_operation* op, Reply<Result>& reply) {
  auto deadline = Clock::now() + kRequestLimit;
  if (!op) return std::unexpected(c.last_error());
  bool ok = c.wait(op, deadline);
  if (reply.value) return std::move(*reply.value);
  if (reply.missing) return std::unexpected(c.last_error());
  if (ok && reply.end) return std::unexpected(error_text(PA_ERR_NOENTITY));
  return std::unexpected(request_error(c, !ok));
}

std::expected<ServerDefaults, std::string> query_defaults(PulseConnection& c) {
  Reply<ServerDefaults> reply;
  auto* op = pa_context_get_server_info(
      c.context(),
      [](pa_context*, const pa_server_info* info, void* data) {
        auto& r = *static_cast<Reply<ServerDefaults>*>(data);
        r.end = true;
        if (!info) return;
        r.value = ServerDefaults{info->default_sink_name ? info->default_sink_name : "",
                                 info->default_source_name ? info->default_source_name : ""};
      },
      &reply);
  return finish(c, op, reply);
}

static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
  auto& r = *static_cast<Reply<SinkInfo>*>(data);
  if (eol < 0) r.missing = true;
  if (eol != 0 || !info) {
    r.end = true;
    return;
  }
  SinkInfo s;
  s.index = info->index;
  s.name = info->name ? info->name : "";
  s.description = info->description ? info->description : "";
  s.monitor_source = info->monitor_source_name ? info->monitor_source_name : "";
  s.volume = info->volume;
  s.mute = info->mute != 0;
  s.suspended = info->state == PA_SINK_SUSPENDED;
  r.value = std::move(s);
}

std::expected<SinkInfo, std::string> query_sink(PulseConnection& c, const std::string& name) {
  if (name.empty()) return std::unexpected(error_text(PA_ERR_NOENTITY));
  Reply<SinkInfo> reply;
  return finish(c, pa_context_get_sink_info_by_name(c.context(), name.c_str(), on_sink, &reply), reply);
}

std::expected<SinkInfo, std::string> query_sink(PulseConnection& c, std::uint32_t index) {
  Reply<SinkInfo> reply;
  return finish(c, pa_context_get_sink_info_by_index(c.context(), index, on_sink, &reply), reply);
}

std::expected<SinkInfo, std::string> query_default_sink(PulseConnection& c) {
  auto defaults = query_defaults(c);
  if (!defaults) return std::unexpected(defaults.error());
  return query_sink(c, defaults->sink);
}

std::expected<SourceInfo, std::string> query_source(PulseConnection& c, const std::string& name) {
  if (name.empty()) return std::unexpected(error_text(PA_ERR_NOENTITY));
  Reply<SourceInfo> reply;
  auto* op = pa_context_get_source_info_by_name(
      c.context(), name.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto& r = *static_cast<Reply<SourceInfo>*>(data);
        if (eol < 0) r.missing = true;
        if (eol != 0 || !info) {
          r.end = true;
          return;
        }
        r.value = SourceInfo{info->index, info->name ? info->name : "", info->description ? info->description : "",
                             info->monitor_of_sink != PA_INVALID_INDEX};
      },
      &reply);
  return finish(c, op, reply);
}

static std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

SinkInputInfo sink_input_from(const pa_sink_input_info& info) {
  SinkInputInfo s;
  s.index = info.index;
  s.sink = info.sink;
  if (const char* pid = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID)) s.pid = parse_u32(pid);
  if (const char* binary = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY)) s.binary = binary;
  s.corked = info.corked != 0;
  s.volume_writable = info.has_volume && info.volume_writable;
  s.volume = info.volume;
  s.mute = info.mute != 0;
  return s;
}

std::expected<std::vector<SinkInputInfo>, std::string> query_sink_inputs(PulseConnection& c) {
  struct List {
    std::vector<SinkInputInfo> items;
    bool end = false;
    bool failed = false;
  } list;
  auto* op = pa_context_get_sink_input_info_list(
      c.context(),
      [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
        auto& l = *static_cast<List*>(data);
        if (eol < 0) l.failed = true;
        if (eol != 0 || !info) {
          l.end = true;
          return;
        }
        l.items.push_back(sink_input_from(*info));
      },
      &list);
  if (!op) return std::unexpected(c.last_error());
  bool ok = c.wait(op, Clock::now() + kRequestLimit);
  if (!ok || list.failed || !list.end) return std::unexpected(request_error(c, !ok));
  std::stable_sort(list.items.begin(), list.items.end(),
                   [](const SinkInputInfo& a, const SinkInputInfo& b) { return a.index < b.index; });
  return std::move(list.items);
}

std::expected<void, std::string> wait_success(PulseConnection& c, const StartOperation& start) {
  struct Outcome {
    bool called = false;
    bool success = false;
  } outcome;
  auto* op = start(
      [](pa_context*, int success, void* data) {
        auto& o = *static_cast<Outcome*>(data);
        o.called = true;
        o.success = success != 0;
      },
      &outcome);
  if (!op) return std::unexpected(c.last_error());
  bool ok = c.wait(op, Clock::now() + kRequestLimit);
  if (outcome.called && outcome.success) return {};
  if (outcome.called) return std::unexpected(c.last_error());
  return std::unexpected(request_error(c, !ok));
}

std::optional<std::string> process_file_name(std::uint32_t pid) {
  char buf[4096];
  auto path = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  std::string_view target(buf, static_cast<std::size_t>(n));
  if (target.ends_with(" (deleted)")) target.remove_suffix(10);
  auto slash = target.rfind('/');
  if (slash != std::string_view::npos) target.remove_prefix(slash + 1);
  if (target.empty()) return std::nullopt;
  return std::string(target);
}

std::string stream_executable(const SinkInputInfo& input) {
  if (input.pid && *input.pid != 0)
    if (auto name = process_file_name(*input.pid)) return *name;
  return input.binary;
}

std::optional<std::uint32_t> choose_process_by_name(
    const std::vector<SinkInputInfo>& inputs, std::uint32_t sink, std::string_view name,
    const std::function<std::string(const SinkInputInfo&)>& executable_of) {
  std::optional<std::uint32_t> remembered;
  for (const auto& input : inputs) {
    if (input.sink != sink || !input.pid || *input.pid == 0) continue;
    if (!equals_ignoring_ascii_case(executable_of(input), name)) continue;
    if (!input.corked) return input.pid;
    if (!remembered) remembered = input.pid;
  }
  return remembered;
}

// The parent of a process from /proc/<pid>/stat (the field after the command name).
static std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  std::uint32_t ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return ppid;
}

bool in_process_tree(std::uint32_t pid, std::uint32_t root) {
  for (int depth = 0; depth < 128 && pid > 1; ++depth) {
    if (pid == root) return true;
    auto parent = parent_of(pid);
    if (!parent) return false;
    pid = *parent;
  }
  return pid == root;
}

float average_volume(const pa_cvolume& volume) {
  if (volume.channels == 0) return 0.0f;
  return static_cast<float>(static_cast<double>(pa_cvolume_avg(&volume)) / PA_VOLUME_NORM);
}

pa_cvolume volume_on_every_channel(std::uint8_t channels, float level) {
  level = std::clamp(level, 0.0f, 1.0f);
  pa_cvolume v;
  pa_cvolume_set(&v, std::max<std::uint8_t>(channels, 1),
                 static_cast<pa_volume_t>(std::lround(static_cast<double>(level) * PA_VOLUME_NORM)));
  return v;
}

}  // namespace pelko::audio::pulse
