#pragma once
// A private PulseAudio daemon for tests, with a null sink "out" as the default
// output and no hardware.
//
//   pelko::fakes::PulseServer pulse;            // starts the daemon, or records why not
//   ASSERT_TRUE(pulse.ok()) << pulse.error();
//   pid_t player = pulse.start_player({.frequency_hz = 440});
//   auto index = pulse.wait_for_sink_input(player);
//
// The constructor makes a fresh 0700 XDG_RUNTIME_DIR, starts
// `pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes
//  -L module-native-protocol-unix -L "module-null-sink sink_name=out" -L module-always-sink`
// with that folder as its home, waits until `pactl info` answers, keeps a
// low-latency reader on "out.monitor" (see start()), and points this
// process at it (PULSE_SERVER, XDG_RUNTIME_DIR, PULSE_COOKIE; the previous values come
// back in the destructor). Create it before starting threads: setenv is not
// thread-safe. The destructor stops every player and the daemon by process id and
// removes the folder. One instance at a time per process.
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace pelko::fakes {

struct ToneOptions {
  double frequency_hz = 440.0;
  double amplitude = 0.5;  // of full scale
  double seconds = 30.0;
  // Played by a copy of the player under this executable name (so /proc/<pid>/exe
  // and the stream's application.process.binary show it); empty: the system paplay,
  // whose executable is "pacat".
  std::string executable_name;
  std::string device;  // sink name; empty: the default sink
};

struct CommandOutput {
  int status = -1;  // exit status, -1 when it could not run or was signalled
  std::string out;  // standard output
};

class PulseServer {
 public:
  PulseServer() { start(); }
  ~PulseServer() { stop(); }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::filesystem::path& runtime_dir() const { return dir_; }
  std::string server_address() const { return "unix:" + (dir_ / "pulse" / "native").string(); }
  pid_t daemon_pid() const { return daemon_; }

  // Runs a program (found on PATH) with these arguments and collects its output.
  static CommandOutput run(const std::vector<std::string>& argv) {
    CommandOutput result;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto args = c_argv(argv);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc == 0) {
      char buf[4096];
      ssize_t n;
      while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) result.out.append(buf, static_cast<std::size_t>(n));
      }
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    close(fds[0]);
    return result;
  }

  CommandOutput pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), "pactl");
    return run(args);
  }

  // `pactl -f json list <what>` parsed; null on failure.
  nlohmann::json pactl_list(const std::string& what) const {
    auto r = pactl({"-f", "json", "list", what});
    if (r.status != 0) return nullptr;
    return nlohmann::json::parse(r.out, nullptr, false);
  }

  // Loads a null source and makes it the default input (a microphone stand-in).
  bool add_default_null_source(const std::string& name) const {
    if (pactl({"load-module", "module-null-source", "source_name=" + name}).status != 0 ||
        pactl({"set-default-source", name}).status != 0)
      return false;
    keep_reader_on_out();
    return true;
  }

  // Makes `name` the default output; the monitor reader stays on "out".
  bool set_default_sink(const std::string& name) const {
    if (pactl({"set-default-sink", name}).status != 0) return false;
    keep_reader_on_out();
    return true;
  }

  bool add_null_sink(const std::string& name) const {
    return pactl({"load-module", "module-null-sink", "sink_name=" + name}).status == 0;
  }

  // Writes the tone's WAV (write_tone) and starts a player for it; returns
  // its pid (0 on failure). Stopped in the destructor unless stop_process'd before.
  pid_t start_player(const ToneOptions& tone) {
    auto wav = dir_ / ("tone-" + std::to_string(++tone_count_) + ".wav");
    if (!write_tone(wav, tone)) return 0;
    std::string program = "paplay";
    if (!tone.executable_name.empty()) {
      auto copy = dir_ / "bin" / tone.executable_name;
      std::error_code ec;
      std::filesystem::create_directories(copy.parent_path(), ec);
      if (!std::filesystem::exists(copy)) {
        std::filesystem::copy_file("/usr/bin/pacat", copy, ec);
        if (ec) return 0;
        std::filesystem::permissions(copy, std::filesystem::perms::owner_all, ec);
      }
      program = copy.string();
    }
    // pacat plays files when its argv[0] is "paplay".
    std::vector<std::string> argv = {"paplay"};
    if (!tone.device.empty()) argv.push_back("--device=" + tone.device);
    argv.push_back(wav.string());
    pid_t pid = spawn(program, argv, environ, dir_ / ("player-" + std::to_string(tone_count_) + ".log"));
    if (pid > 0) children_.push_back(pid);
    return pid;
  }

  // A 48 kHz stereo 16-bit WAV of the sine tone (a 44-byte header, then the samples).
  static bool write_tone(const std::filesystem::path& path, const ToneOptions& tone) {
    constexpr std::uint32_t rate = 48000, channels = 2;
    auto frames = static_cast<std::uint32_t>(tone.seconds * rate);
    std::uint32_t data_bytes = frames * channels * 2;
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&](std::uint16_t v) {
      f.put(static_cast<char>(v & 0xFF));
      f.put(static_cast<char>(v >> 8));
    };
    f.write("RIFF", 4);
    u32(36 + data_bytes);
    f.write("WAVE", 4);
    f.write("fmt ", 4);
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * channels * 2);
    u16(channels * 2);
    u16(16);
    f.write("data", 4);
    u32(data_bytes);
    // Written a second at a time: an hour's tone must not sit in the memory of a process
    // whose memory is being measured.
    std::vector<char> block;
    block.reserve(std::size_t{rate} * channels * 2);
    for (std::uint32_t i = 0; i < frames; ++i) {
      double s = tone.amplitude * std::sin(2.0 * M_PI * tone.frequency_hz * i / rate);
      auto v = static_cast<std::int16_t>(std::lround(s * 32767.0));
      for (std::uint32_t c = 0; c < channels; ++c) {
        block.push_back(static_cast<char>(v & 0xFF));
        block.push_back(static_cast<char>((v >> 8) & 0xFF));
      }
      if (block.size() == block.capacity() || i + 1 == frames) {
        f.write(block.data(), static_cast<std::streamsize>(block.size()));
        block.clear();
      }
    }
    return static_cast<bool>(f);
  }

  // The index of the first sink input of that process, once the server lists it.
  std::optional<std::uint32_t> wait_for_sink_input(pid_t pid,
                                                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto list = pactl_list("sink-inputs");
      if (list.is_array()) {
        for (const auto& input : list) {
          auto props = input.value("properties", nlohmann::json::object());
          if (props.value("application.process.id", std::string()) == std::to_string(pid))
            return input.value("index", 0u);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  // The sink input record `pactl -f json list sink-inputs` gives for that index.
  nlohmann::json sink_input(std::uint32_t index) const {
    auto list = pactl_list("sink-inputs");
    if (list.is_array())
      for (const auto& input : list)
        if (input.value("index", 0xFFFFFFFFu) == index) return input;
    return nullptr;
  }

  // The daemon dies at once (SIGKILL, reaped), as a crash or `pulseaudio -k` ends it;
  // its players and the monitor reader lose their connection and end.
  void kill_daemon() {
    if (daemon_ > 0) {
      kill(daemon_, SIGKILL);
      waitpid(daemon_, nullptr, 0);
    }
    daemon_ = 0;
    if (monitor_reader_ > 0) terminate(monitor_reader_);
    monitor_reader_ = 0;
  }
  // A new daemon on the same socket, as a desktop restarts its audio server; ok() says
  // whether it answers.
  void relaunch() {
    kill_daemon();
    error_.clear();
    launch();
  }
  // SIGSTOP: the daemon keeps its socket but answers nothing, until resume().
  void pause() const { kill(daemon_, SIGSTOP); }
  void resume() const { kill(daemon_, SIGCONT); }

  // SIGTERM, a short wait, then SIGKILL; reaps the process. Only for our children.
  void stop_process(pid_t pid) {
    if (pid <= 0) return;
    for (auto it = children_.begin(); it != children_.end(); ++it) {
      if (*it == pid) {
        children_.erase(it);
        terminate(pid);
        return;
      }
    }
  }

 private:
  // The server moves streams that followed the old default; the reader must stay.
  void keep_reader_on_out() const {
    auto outputs = pactl_list("source-outputs");
    if (outputs.is_array())
      for (const auto& o : outputs)
        if (o.value("properties", nlohmann::json::object()).value("application.process.id", "") ==
            std::to_string(monitor_reader_))
          pactl({"move-source-output", std::to_string(o.value("index", 0u)), "out.monitor"});
    restart_sink_timing();
  }

  // Suspending and resuming drops what the sink rendered ahead while nobody asked
  // for low latency.
  void restart_sink_timing() const {
    pactl({"suspend-sink", "out", "1"});
    pactl({"suspend-sink", "out", "0"});
  }

  static std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
  }

  // The program's path: as given when it has a slash, else the first match on PATH.
  static std::string find_program(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
      auto end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      auto candidate = dirs.substr(start, end - start) + "/" + program;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
    return program;
  }

  // Starts a child that gets SIGTERM when this process dies, so a crashed test
  // leaves no daemon or player behind. Between fork and exec only async-signal-safe
  // calls are made.
  static pid_t spawn(const std::string& program, const std::vector<std::string>& argv, char** envp,
                     const std::filesystem::path& log) {
    const std::string path = find_program(program);
    const std::string log_path = log.string();
    auto args = c_argv(argv);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return 0;
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      int in = open("/dev/null", O_RDONLY);
      int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      execve(path.c_str(), args.data(), envp);
      _exit(127);
    }
    return pid;
  }

  static void terminate(pid_t pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  void remember_env(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }

  void start() {
    char tmpl[] = "/tmp/pelko-pulse-XXXXXX";
    if (!mkdtemp(tmpl)) {
      error_ = "could not make a runtime folder";
      return;
    }
    dir_ = tmpl;
    chmod(dir_.c_str(), 0700);
    std::filesystem::create_directories(dir_ / "config");

    remember_env("XDG_RUNTIME_DIR", dir_.string());
    remember_env("PULSE_SERVER", server_address());
    remember_env("PULSE_COOKIE", (dir_ / "cookie").string());

    // The daemon keeps its state and cookie inside the folder, not in the user's home.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.starts_with("HOME=") || entry.starts_with("XDG_CONFIG_HOME=") || entry.starts_with("PULSE_SERVER="))
        continue;
      env_text.push_back(entry);
    }
    env_text.push_back("HOME=" + dir_.string());
    env_text.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    daemon_env_ = env_text;
    launch();
  }

  void launch() {
    auto envp = c_argv(daemon_env_);
    daemon_ = spawn("pulseaudio",
                    {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "-L",
                     "module-native-protocol-unix", "-L", "module-null-sink sink_name=out", "-L", "module-always-sink"},
                    envp.data(), dir_ / "pulseaudio.log");
    if (daemon_ <= 0) {
      error_ = "could not start pulseaudio";
      return;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      if (pactl({"info"}).status == 0) {
        // An idle null sink renders two seconds ahead, so a new monitor stream would
        // hear nothing for that long; a low-latency reader keeps it in 10 ms steps.
        monitor_reader_ =
            spawn("parec", {"parec", "--raw", "--latency-msec=10", "--device=out.monitor"}, environ, "/dev/null");
        while (std::chrono::steady_clock::now() < until && pactl({"list", "short", "source-outputs"}).out.empty())
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        restart_sink_timing();
        return;
      }
      if (waitpid(daemon_, nullptr, WNOHANG) == daemon_) {
        daemon_ = 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "pulseaudio did not answer; see " + (dir_ / "pulseaudio.log").string();
  }

  void stop() {
    while (!children_.empty()) stop_process(children_.back());
    if (monitor_reader_ > 0) terminate(monitor_reader_);
    monitor_reader_ = 0;
    if (daemon_ > 0) terminate(daemon_);
    daemon_ = 0;
    for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
    if (!dir_.empty() && ok()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  std::filesystem::path dir_;
  std::string error_;
  std::vector<std::string> daemon_env_;
  pid_t daemon_ = 0;
  pid_t monitor_reader_ = 0;
  std::vector<pid_t> children_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  int tone_count_ = 0;
};

}  // namespace pelko::fakes
