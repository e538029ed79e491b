#pragma once
// Exporting an edit through FFmpeg on its own "editor:export" thread.
//
// One export at a time: ExportJob::start registers its ExportState as the current
// export, the export thread records the outcome, sends "editor:export-done" and then
// moves the state into the "last finished" place, where status() keeps showing its
// outcome until the next export starts.
// Lock order: the job's lock, then a state's text locks; never the reverse.
#include "features/editor/edit_project.h"
#include "features/editor/filter_graph.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include "base/thread.h"
#include <vector>

namespace pelko::settings {
class SettingsStore;
}

namespace pelko::editor {

struct ExportState {
  std::mutex last_output_lock;
  std::optional<std::string> last_output;
  std::mutex problem_lock;
  std::optional<std::string> problem;
  std::atomic<std::uint64_t> progress{0};  // thousandths
  std::atomic<bool> running{true};
  std::atomic<bool> cancel{false};
};

// What an export reports: `status()` of the current export, else of the last finished
// one, else the idle values.
struct ExportStatus {
  bool running = false;
  double progress = 0;  // 0 to 1, in thousandths
  std::optional<std::string> last_output;
  std::optional<std::string> problem;
};

// Where an export's thread sends its progress (0 to 1) and, last, its end. Either may
// be empty.
struct ExportEvents {
  std::function<void(double)> progress;
  std::function<void()> done;
};

// The editor's exports, one at a time; owns the export thread. Destroying it cancels
// a running export (FFmpeg is killed, the partial output removed) and joins the thread,
// so what an export's events reach must outlive the job. Its methods may be called
// from any thread.
class ExportJob {
 public:
  // `settings` (the clip folder an export reads from and writes to) outlives the job.
  explicit ExportJob(const settings::SettingsStore& settings) : settings_(settings) {}
  ~ExportJob();
  ExportJob(const ExportJob&) = delete;
  ExportJob& operator=(const ExportJob&) = delete;

  // export_edit after its project was read. `ffmpeg` is what locate_ffmpeg found.
  // Replies' texts on refusal, in the order the checks run.
  std::expected<void, std::string> start(const EditProject& project, ExportEvents events,
                                         const std::optional<std::filesystem::path>& ffmpeg);

  ExportStatus status() const;

  // Asks the current export to stop; nothing when none runs.
  void cancel();

 private:
  // The export thread's last step: its state becomes the last finished one.
  void finish(const std::shared_ptr<ExportState>& state);

  const settings::SettingsStore& settings_;
  mutable std::mutex lock_;
  std::shared_ptr<ExportState> current_;
  std::shared_ptr<ExportState> last_finished_;
  std::mutex start_lock_;  // serialises start() and guards thread_
  thread::NamedThread thread_;
};

// FFmpeg's arguments after the program name. `music` is the second input when set.
std::vector<std::string> ffmpeg_arguments(const std::string& source, const std::optional<std::string>& music,
                                          const FilterGraph& graph, const std::string& output);

// The microseconds of an "out_time_ms=" progress line; none for other lines and
// for values that are not a plain unsigned decimal (an optional leading '+').
std::optional<std::uint64_t> parse_out_time(std::string_view line);

// The fraction done, 0 to 1, after `out_time_us` of output of `total_secs`.
double progress_fraction(std::uint64_t out_time_us, double total_secs);

// The last three lines of FFmpeg's error output, newest first, joined by " | ".
std::string ffmpeg_failure_detail(std::string_view stderr_tail);

}  // namespace pelko::editor
