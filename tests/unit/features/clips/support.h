#pragma once
// Shared helpers for the clip library's tests: a private HOME (so the clip folder
// is ours), child programs without a shell, MP4 fixtures made with the system's
// ffmpeg, and fakes for the shell's facilities.
#include "base/host_api.h"
#include "features/clips/desktop_open.h"
#include "features/editor/export_job.h"
#include "features/settings/settings.h"
#include "rpc/clips.h"
#include "rpc/editor.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pelko::clips::testing {

namespace fsys = std::filesystem;

inline fsys::path make_temp_dir(const char* tag) {
  std::string pattern = (fsys::temp_directory_path() / (std::string("pelko-") + tag + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// The process's clip folder: $HOME is pointed at a fresh folder before the settings
// are first read, so the default clip folder lies there.
inline const fsys::path& clip_root() {
  static const fsys::path root = [] {
    static const fsys::path home = make_temp_dir("home");
    std::atexit([] {
      std::error_code ec;
      fsys::remove_all(home, ec);
    });
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    // No file manager on a session bus: reveal falls back to opening the folder.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pelko-test-bus", 1);
    auto dir = settings::SettingsStore().clip_directory();
    if (!dir) throw std::runtime_error("no clip folder: " + dir.error());
    return fsys::canonical(*dir);
  }();
  return root;
}

// The settings the clip commands read: the defaults, whose clip folder is clip_root().
// Built after clip_root() has set the environment; the clip tests never change it.
inline const settings::SettingsStore& clip_settings() {
  clip_root();
  static const settings::SettingsStore store;
  return store;
}

// A fresh sub-folder of the clip folder, so tests do not see each other's files.
inline fsys::path clip_subdir(const std::string& name) {
  auto dir = clip_root() / name;
  fsys::remove_all(dir);
  fsys::create_directories(dir);
  return dir;
}

inline void write_file(const fsys::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_whole(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts a program (looked up on PATH); its standard output goes to `out_file`
// (or nowhere), its standard error nowhere. The pid, or -1.
inline pid_t spawn_program(const std::vector<std::string>& argv, const std::string& out_file = "/dev/null") {
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, raw[0], &fa, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

inline int wait_program(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program to its end; its exit status, or -1.
inline int run_program(const std::vector<std::string>& argv) {
  pid_t pid = spawn_program(argv);
  return pid < 0 ? -1 : wait_program(pid);
}

// A small H.264 clip with (or without) an AAC track.
inline void make_mp4(const fsys::path& out, double seconds, bool with_sound = true, bool moov_first = false) {
  std::string d = std::to_string(seconds);
  std::vector<std::string> argv = {
      "ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=d=" + d + ":s=160x120:r=30"};
  if (with_sound) argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=d=" + d});
  argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (with_sound) argv.insert(argv.end(), {"-c:a", "aac"});
  if (moov_first) argv.insert(argv.end(), {"-movflags", "+faststart"});
  argv.push_back(out.string());
  ASSERT_EQ(run_program(argv), 0) << "ffmpeg could not make " << out;
}

// Hand-made MP4 box structures.
inline std::string u32be(std::uint64_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  return s;
}
inline std::string u64be(std::uint64_t v) { return u32be(v >> 32) + u32be(v & 0xffffffffu); }
inline std::string box(const std::string& type, const std::string& body) {
  return u32be(8 + body.size()) + type + body;
}
inline std::string mvhd_v0(std::uint32_t timescale, std::uint32_t duration) {
  return box("mvhd",
             std::string(4, '\0') + u32be(0) + u32be(0) + u32be(timescale) + u32be(duration) + std::string(80, '\0'));
}

// ffprobe's value of one entry ("format=duration", "stream=codec_type").
inline std::string probe(const fsys::path& file, const std::string& entries) {
  auto dir = make_temp_dir("probe");
  pid_t pid = spawn_program({"ffprobe", "-v", "error", "-show_entries", entries, "-of", "csv=p=0", file.string()},
                            (dir / "out.txt").string());
  if (pid < 0 || wait_program(pid) != 0) return {};
  auto text = read_whole(dir / "out.txt");
  fsys::remove_all(dir);
  return text;
}

// Waits for `done` up to a generous limit, so a fault fails the test instead of hanging it.
template <typename Pred>
bool eventually(Pred done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The result of `call` if it returns within `limit`, so that a call that hangs fails
// the test instead of hanging it; such a call's thread is left behind on purpose.
template <typename F>
auto within(F call, std::chrono::seconds limit = std::chrono::seconds(30)) -> std::optional<decltype(call())> {
  auto task = std::make_shared<std::packaged_task<decltype(call())()>>(std::move(call));
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

class RecordingEvents : public host_api::EventEmitter {
 public:
  std::expected<void, std::string> emit(std::string_view name, const json::Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), payload);
    cv_.notify_all();
    return {};
  }
  std::vector<std::pair<std::string, json::Json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.first == name;
    return n;
  }
  bool wait_for(const std::string& name, std::size_t n = 1) {
    return eventually([&] { return count(name) >= n; });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json::Json>> events_;
};

struct ChildProcess {
  int pid;
  std::string name;
  char state;  // 'Z': exited, not reaped
};

inline std::vector<ChildProcess> child_processes() {
  std::vector<ChildProcess> out;
  for (const auto& e : fsys::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read: getline then fails quietly (reading the whole
    // file through stream iterators throws from the buffer's underflow instead).
    std::ifstream in(e.path() / "stat");
    std::string stat;  // "pid (name) state ppid ..."
    if (!std::getline(in, stat)) continue;
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    if (std::atoi(stat.c_str() + close + 4) != ::getpid()) continue;
    out.push_back({std::stoi(pid), stat.substr(open + 1, close - open - 1), stat[close + 2]});
  }
  return out;
}

inline std::vector<int> zombie_children() {
  std::vector<int> out;
  for (const auto& c : child_processes())
    if (c.state == 'Z') out.push_back(c.pid);
  return out;
}

// The clip and editor commands with the objects app/ hands them.
struct ClipCommands {
  DesktopOpener opener;
  editor::ExportJob exports{clip_settings()};
  rpc::CommandTable table;
  ClipCommands() {
    rpc::register_clip_commands(table, clip_settings(), opener);
    rpc::register_editor_commands(table, exports);
  }
};

}  // namespace pelko::clips::testing
