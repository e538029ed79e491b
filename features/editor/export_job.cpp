#include "features/editor/export_job.h"

#include "base/child_process.h"
#include "features/clips/clip_listing.h"
#include "features/clips/clip_path.h"
#include "features/clips/mp4_boxes.h"
#include "base/text.h"
#include "base/fs.h"
#include "base/unique_fd.h"
#include "features/settings/settings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <ranges>
#include <system_error>
#include <utility>
#include <thread>

namespace pelko::editor {

namespace {

constexpr std::size_t kStderrTailBytes = 4000;
constexpr int kCancelCheckMs = 100;
constexpr double kShortestEdit = 0.05;

// What one export's thread works with.
struct ExportRun {
  ExportEvents events;
  std::string program;
  std::vector<std::string> args;
  std::shared_ptr<ExportState> state;
  double total_secs = 0;
  std::filesystem::path output;
  // The output file this export created, held open so that its identity stays
  // checkable (and its inode number is not reused) until the export ends.
  std::unique_ptr<UniqueFd> output_file;
};

// Reads FFmpeg's two outputs until both end, sending progress and keeping the tail
// of its errors; cancel is looked at on every line and at least every 100 ms.
// Takes the child's read ends. True when the export was cancelled (FFmpeg then has been
// killed but not reaped).
bool pump_output(const ExportRun& job, child_process::PipedChild& child, std::string& err_tail) {
  UniqueFd out = std::move(child.out), err = std::move(child.err);
  std::string line;
  char buf[8192];

  auto handle_line = [&](std::string_view text) -> bool {  // false: stop reading standard output
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!text::is_valid_utf8(text)) return false;
    if (auto us = parse_out_time(text)) {
      double p = progress_fraction(*us, job.total_secs);
      job.state->progress.store(static_cast<std::uint64_t>(p * 1000.0));
      if (job.events.progress) job.events.progress(p);
    }
    return true;
  };

  while (out || err) {
    if (job.state->cancel.load()) return true;
    pollfd fds[2];
    bool is_err[2];
    nfds_t n = 0;
    if (out) is_err[n] = false, fds[n++] = {out.get(), POLLIN, 0};
    if (err) is_err[n] = true, fds[n++] = {err.get(), POLLIN, 0};
    int ready = ::poll(fds, n, kCancelCheckMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (is_err[i]) {
        if (got <= 0) {
          err.reset();
          continue;
        }
        err_tail.append(buf, static_cast<std::size_t>(got));
        if (err_tail.size() > kStderrTailBytes) err_tail.erase(0, err_tail.size() - kStderrTailBytes);
        continue;
      }
      if (got <= 0) {
        if (!line.empty()) handle_line(line);
        out.reset();
        continue;
      }
      line.append(buf, static_cast<std::size_t>(got));
      std::size_t start = 0;
      for (std::size_t nl; (nl = line.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (job.state->cancel.load()) return true;
        if (!handle_line(std::string_view(line).substr(start, nl - start))) {
          out.reset();
          break;
        }
      }
      if (out)
        line.erase(0, start);
      else
        line.clear();
    }
  }
  return false;
}

std::optional<std::string> judge(int status, const std::string& err_tail, const std::filesystem::path& output) {
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "FFmpeg failed. " + ffmpeg_failure_detail(err_tail);
  struct stat st;
  if (::stat(output.c_str(), &st) != 0 || st.st_size <= 0) return std::string("the render produced no file");
  return std::nullopt;
}

// The outcome: none on success, else the problem text.
std::optional<std::string> render(const ExportRun& job) {
  auto child = child_process::spawn_piped(job.program, job.args);
  if (!child) return "could not run FFmpeg: " + fs::os_error_text(child.error());
  std::string err_tail;
  bool cancelled = pump_output(job, *child, err_tail);
  int status = 0;
  while (!cancelled) {
    auto state = child_process::poll_child(child->pid, status);
    if (!state) return "FFmpeg did not finish: " + fs::os_error_text(state.error());
    if (*state == child_process::Poll::Exited) return judge(status, err_tail, job.output);
    if (job.state->cancel.load()) {
      cancelled = true;
      break;
    }
    ::poll(nullptr, 0, kCancelCheckMs);
  }
  child_process::kill_child(child->pid);
  (void)child_process::wait_child(child->pid);  // reaps it; a killed FFmpeg's status tells nothing
  return std::string("export cancelled");
}

// Removes the output only while its name still holds the file this export created
// (`ours` is that file's fstat): a file put there by anyone else stays.
void remove_own_output(const std::filesystem::path& output, const struct stat& ours) {
  struct stat named;
  if (::lstat(output.c_str(), &named) != 0) return;
  if (ours.st_dev == named.st_dev && ours.st_ino == named.st_ino) ::unlink(output.c_str());
}

void remove_own_output(const std::filesystem::path& output, const UniqueFd& file) {
  if (struct stat ours; ::fstat(file.get(), &ours) == 0) remove_own_output(output, ours);
}

// The first free output name, created empty with O_EXCL: a file that appears under
// the chosen name before the creation makes the next name the output, and FFmpeg
// (-y) only ever overwrites the file made here.
std::expected<std::pair<std::filesystem::path, std::unique_ptr<UniqueFd>>, std::string> claim_output(
    const std::filesystem::path& source) {
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto candidate = export_output_path(source);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{candidate, std::make_unique<UniqueFd>(fd)};
    if (errno != EEXIST) return std::unexpected("could not create the export: " + fs::os_error_text(errno));
  }
  return std::unexpected("could not create the export: " + fs::os_error_text(EEXIST));
}

// Renders and records the outcome in the run's state; the done event goes last.
void run_export(ExportRun& job) {
  auto problem = render(job);
  if (problem) {
    remove_own_output(job.output, *job.output_file);
    std::lock_guard lock(job.state->problem_lock);
    job.state->problem = std::move(*problem);
  } else {
    {
      std::lock_guard lock(job.state->last_output_lock);
      job.state->last_output = text::utf8_lossy(job.output.native());
    }
    job.state->progress.store(1000);
  }
  job.state->running.store(false);
  if (job.events.done) job.events.done();
}

// The music must be a regular file, and reaches FFmpeg as a local file only: a
// page-given text is never read as one of FFmpeg's protocol URLs.
std::expected<std::string, std::string> music_input(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected("no such music track: " + fs::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("the music track is not a file"));
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected("no such music track: " + fs::os_error_text(ec));
  return "file:" + absolute.native();
}

ExportStatus status_of(ExportState& s) {
  ExportStatus out;
  {
    std::lock_guard lock(s.last_output_lock);
    out.last_output = s.last_output;
  }
  {
    std::lock_guard lock(s.problem_lock);
    out.problem = s.problem;
  }
  out.running = s.running.load();
  out.progress = static_cast<double>(s.progress.load()) / 1000.0;
  return out;
}

// Bound to what displays refresh at, so that a crafted sidecar cannot make FFmpeg
// render thousands of frames a second.
constexpr std::uint32_t kMaxSourceFrameRate = 240;

// The clip's own frame rate when its sidecar tells it.
SourceFacts source_facts(const std::filesystem::path& source) {
  SourceFacts facts;
  facts.has_sound = clips::mp4_has_sound_track(source);
  if (auto meta = clips::read_sidecar(source); meta && meta->fps > 0)
    facts.frame_rate = std::min(meta->fps, kMaxSourceFrameRate);
  return facts;
}

}  // namespace

std::vector<std::string> ffmpeg_arguments(const std::string& source, const std::optional<std::string>& music,
                                          const FilterGraph& graph, const std::string& output) {
  std::vector<std::string> a = {"-y", "-i", source};
  if (music) {
    a.push_back("-i");
    a.push_back(*music);
  }
  a.push_back("-filter_complex");
  a.push_back(graph.graph);
  a.push_back("-map");
  a.push_back(graph.video_label);
  a.push_back("-map");
  a.push_back(graph.audio_label);
  for (const char* s : {"-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p", "-c:a", "aac",
                        "-b:a", "192k", "-progress", "pipe:1", "-nostats"})
    a.push_back(s);
  a.push_back(output);
  return a;
}

std::optional<std::uint64_t> parse_out_time(std::string_view line) {
  constexpr std::string_view key = "out_time_ms=";
  if (!line.starts_with(key)) return std::nullopt;
  std::string_view v = line.substr(key.size());
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

double progress_fraction(std::uint64_t out_time_us, double total_secs) {
  return std::min(1.0, (static_cast<double>(out_time_us) / 1e6) / std::max(total_secs, 0.001));
}

std::string ffmpeg_failure_detail(std::string_view stderr_tail) {
  std::string text = text::utf8_lossy(stderr_tail);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return fmt::format("{}", fmt::join(lines | std::views::reverse | std::views::take(3), " | "));
}

ExportJob::~ExportJob() {
  cancel();
  std::lock_guard starting(start_lock_);
  if (thread_.joinable()) thread_.join();
}

void ExportJob::finish(const std::shared_ptr<ExportState>& state) {
  std::lock_guard lock(lock_);
  if (current_ == state) last_finished_ = std::move(current_);
}

std::expected<void, std::string> ExportJob::start(const EditProject& project, ExportEvents events,
                                                  const std::optional<std::filesystem::path>& ffmpeg) {
  std::lock_guard starting(start_lock_);
  {
    std::lock_guard lock(lock_);
    if (current_) return std::unexpected(std::string("an export is already running"));
  }
  // The previous export's thread has emptied the slot: all it has left is to end.
  if (thread_.joinable()) thread_.join();
  if (!ffmpeg)
    return std::unexpected(std::string("the video editor's render engine (FFmpeg) is not available in this build"));
  if (project.segments.empty()) return std::unexpected(std::string("there is nothing to export"));
  auto root = settings_.clip_directory();
  if (!root) return std::unexpected(root.error());
  auto source = clips::check_path_in(*root, project.source_path, "that clip is outside the save location");
  if (!source) return std::unexpected(source.error());
  // A folder is no clip, and the clip folder's own output would land outside it.
  if (struct stat st; ::stat(source->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return std::unexpected("no such clip: " + fs::os_error_text(EISDIR));
  const double total = output_duration(project);
  if (!(total > kShortestEdit)) return std::unexpected(std::string("the edit is empty; nothing to render"));
  std::optional<std::string> music;
  if (project.music && !project.music->path.empty()) {
    auto input = music_input(project.music->path);
    if (!input) return std::unexpected(input.error());
    music = std::move(*input);
  }
  auto graph = build_filter_graph(project, music.has_value(), source_facts(*source));
  auto claimed = claim_output(*source);
  if (!claimed) return std::unexpected(claimed.error());
  auto& [output, output_file] = *claimed;
  struct stat created;
  if (::fstat(output_file->get(), &created) != 0) {
    int error = errno;
    ::unlink(output.c_str());
    return std::unexpected("could not create the export: " + fs::os_error_text(error));
  }

  auto state = std::make_shared<ExportState>();
  {
    std::lock_guard lock(lock_);
    current_ = state;
    last_finished_.reset();
  }
  ExportRun job{std::move(events),
                ffmpeg->native(),
                ffmpeg_arguments(source->native(), music, graph, output.native()),
                state,
                total,
                output,
                std::move(output_file)};
  try {
    thread_ = thread::NamedThread("editor:export", [this, job = std::move(job)]() mutable {
      run_export(job);
      finish(job.state);
    });
  } catch (const std::system_error& e) {
    remove_own_output(output, created);  // the job, and its descriptor, went with the failed thread
    std::lock_guard lock(lock_);
    current_.reset();
    return std::unexpected("could not start the export: " + fs::os_error_text(e.code()));
  }
  return {};
}

ExportStatus ExportJob::status() const {
  std::lock_guard lock(lock_);
  if (const auto& s = current_ ? current_ : last_finished_) return status_of(*s);
  return {};
}

void ExportJob::cancel() {
  std::lock_guard lock(lock_);
  if (current_) current_->cancel.store(true);
}

}  // namespace pelko::editor
