#pragma once
// PulseAudio plumbing shared by the source threads (source_pulse.cpp) and the
// listing and volume commands (server_pulse.cpp). Backend-only: nothing outside
// the *_pulse.cpp files includes this header.
//
// A PulseConnection owns one pa_mainloop and one pa_context and is used by one
// thread only. Every wait has a deadline, so a hung server never blocks a caller
// for longer than that.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelko::audio::pulse {

using Clock = std::chrono::steady_clock;
inline constexpr auto kConnectLimit = std::chrono::seconds(3);
inline constexpr auto kRequestLimit = std::chrono::seconds(3);

// PulseAudio's text for an error code ("Connection refused", "No such entity").
std::string error_text(int code);

// The main loop's interface as a connection's context sees it (pulse_context.cpp).
struct DeferredIoApi;

class PulseConnection {
 public:
  PulseConnection();
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Connects (never spawning a server) and waits until the context is ready.
  // Error: PulseAudio's text, "Timeout" when the deadline passes.
  std::expected<void, std::string> connect(const char* client_name, Clock::duration limit = kConnectLimit);

  pa_context* context() const { return context_; }
  bool usable() const;
  // The context's last error as text.
  std::string last_error() const;

  // One pass of the main loop, polling for at most `max_wait` (kUntilEvent: until
  // something arrives or wakeup() is called).
  // Returns how many events it dispatched.
  int iterate(std::chrono::microseconds max_wait);
  static constexpr std::chrono::microseconds kUntilEvent{-1};
  // Reads, without waiting, what has already arrived on the connection (at most `most`
  // rounds of reads); timers and deferred work are left to the next iterate.
  void drain_ready(int most);
  // Interrupts a poll of iterate; the one call that other threads may make.
  void wakeup();
  // Iterates until `done()` holds; false when the deadline passes, the context fails
  // or `abandon` (abandon_when) holds first.
  bool run_until(const std::function<bool()>& done, Clock::time_point deadline);
  // Every later wait ends by `cap` too; none: only by its own deadline.
  void cap_waits(std::optional<Clock::time_point> cap) { cap_ = cap; }
  // Waits give up once `abandon()` holds (a stop); its setter calls wakeup().
  void abandon_when(std::function<bool()> abandon) { abandon_ = std::move(abandon); }
  // Waits for an operation (which it releases); false on deadline, failure or a null operation.
  bool wait(pa_operation* operation, Clock::time_point deadline);

 private:
  pa_mainloop* loop_ = nullptr;
  std::unique_ptr<DeferredIoApi> api_;
  pa_context* context_ = nullptr;
  std::optional<Clock::time_point> cap_;
  std::function<bool()> abandon_;
};

struct ServerDefaults {
  std::string sink;
  std::string source;
};

struct SinkInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  std::string monitor_source;
  pa_cvolume volume{};
  bool mute = false;
  bool suspended = false;
};

struct SourceInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  bool is_monitor = false;
};

struct SinkInputInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t sink = PA_INVALID_INDEX;
  std::optional<std::uint32_t> pid;  // application.process.id
  std::string binary;                // application.process.binary
  bool corked = false;
  bool volume_writable = false;
  pa_cvolume volume{};
  bool mute = false;
};

// Each returns the record or the error's text ("No such entity" for a missing one,
// "Timeout" past the deadline).
std::expected<ServerDefaults, std::string> query_defaults(PulseConnection& c);
std::expected<SinkInfo, std::string> query_sink(PulseConnection& c, const std::string& name);
std::expected<SinkInfo, std::string> query_sink(PulseConnection& c, std::uint32_t index);
std::expected<SourceInfo, std::string> query_source(PulseConnection& c, const std::string& name);
std::expected<std::vector<SinkInputInfo>, std::string> query_sink_inputs(PulseConnection& c);
// The default sink's record; "No such entity" when the server has none.
std::expected<SinkInfo, std::string> query_default_sink(PulseConnection& c);

SinkInputInfo sink_input_from(const pa_sink_input_info& info);

// Starts an operation with the given success callback and its data, waits for it
// and gives the server's error text when it failed.
using StartOperation = std::function<pa_operation*(pa_context_success_cb_t callback, void* data)>;
std::expected<void, std::string> wait_success(PulseConnection& c, const StartOperation& start);

// The executable's file name: /proc/<pid>/exe, else the stream's
// application.process.binary; empty when neither is known.
std::string stream_executable(const SinkInputInfo& input);
// The file name of /proc/<pid>/exe, without a " (deleted)" mark; none when unreadable.
std::optional<std::string> process_file_name(std::uint32_t pid);
// The process of the first stream on `sink` whose executable (`executable_of`) is
// `name` with ASCII case ignored: a playing (not corked) one first, else the first
// corked one. Streams without a process id, or with id 0, never match.
std::optional<std::uint32_t> choose_process_by_name(
    const std::vector<SinkInputInfo>& inputs, std::uint32_t sink, std::string_view name,
    const std::function<std::string(const SinkInputInfo&)>& executable_of);

// True when `pid` is `root` or one of its descendants (by the /proc parent chain).
bool in_process_tree(std::uint32_t pid, std::uint32_t root);

// The channels' average against the normal volume (1.0 = 100 %).
float average_volume(const pa_cvolume& volume);
// `level` (clamped to 0..1) on every one of `channels` channels.
pa_cvolume volume_on_every_channel(std::uint8_t channels, float level);

}  // namespace pelko::audio::pulse
