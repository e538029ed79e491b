/*
 * Runs a private D-Bus daemon for as long as one object lives. The constructor writes a config
 * into a temporary directory, spawns the daemon and polls a file holding its standard output until
 * a full line shows it is listening. Only after that wait is the environment variable changed, so
 * the caller should check ok() before connecting clients. The destructor works backwards:
 * environment, process, directory.
 */
#pragma once
// A private session bus: `dbus-daemon --nofork --config-file=…` with its own socket and
// an empty service folder, so that nothing the machine has installed (the desktop's
// real portals) is started on it. While it lives, DBUS_SESSION_BUS_ADDRESS names it;
// the destructor stops that one daemon by its pid and restores the variable.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pelko::fakes {

class PrivateSessionBus {
 public:
  // Tag and pid together name the directory, so two buses alive at once in one process need
  // different tags; otherwise the second would wipe the first one's files.
  explicit PrivateSessionBus(const std::string& tag)
      : dir_(std::filesystem::temp_directory_path() / ("pelko-bus-" + tag + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "services");
    address_ = "unix:path=" + (dir_ / "socket").string();
    // The temporary stream closes at the end of this statement, so the config is complete on disk
    // before the daemon is spawned.
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>"
        << address_ << "</listen><servicedir>" << (dir_ / "services").string()
        << "</servicedir><policy context=\"default\"><allow send_destination=\"*\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    const std::string printed = (dir_ / "address").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 in the child matches --print-address=1 below, so the address lands in this
    // file.
    posix_spawn_file_actions_addopen(&actions, 1, printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"dbus-daemon", "--nofork", "--nopidfile", "--print-address=1",
                                     "--config-file=" + (dir_ / "bus.conf").string()};
    // These pointers refer into args, which must not change or go away before the spawn; the null
    // entry ends the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!pid_) return;
    // The address is printed once the daemon listens; the socket file appears before.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      std::ifstream in(printed);
      std::stringstream text;
      text << in.rdbuf();
      // Waiting for the newline avoids taking an empty or half-written file for readiness. The
      // text itself is not used, since address_ already holds the configured path.
      if (text.str().find('\n') != std::string::npos) {
        ready_ = true;
        break;
      }
      // WNOHANG returns 0 while the daemon runs. If it has exited, this call reaps it, and
      // clearing pid_ keeps the destructor from signalling a pid that may since belong to another
      // process.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Copied into a string because the setenv below may invalidate the pointer from getenv.
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_address_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateSessionBus() {
    if (old_address_)
      ::setenv("DBUS_SESSION_BUS_ADDRESS", old_address_->c_str(), 1);
    else
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // A zero pid must not reach kill, which would signal the whole process group. Waiting
    // afterwards leaves no zombie and lets the daemon finish before its directory is removed.
    if (pid_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  bool ok() const { return ready_; }
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path dir_;
  std::string address_;
  pid_t pid_ = 0;
  bool ready_ = false;
  std::optional<std::string> old_address_;
};

}  // namespace pelko::fakes
