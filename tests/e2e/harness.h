#pragma once
// End-to-end harness: child processes stopped by their pids, a private home, and a
// small WebDriver client for WebKitWebDriver on a loopback port.
#include "base/json.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelko::e2e {

using json::Json;

// One child process with an argument vector (never a shell). Its standard output
// and error go to `log`. The destructor stops it: SIGTERM, then SIGKILL if it lingers.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_changes,
        const std::filesystem::path& log);
  ~Child() { stop(); }
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    return *this;
  }
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit status (or 128 + signal), or nothing if it is still running after `limit`.
  std::optional<int> wait_for_exit(std::chrono::seconds limit);
  void stop();

 private:
  pid_t pid_ = -1;
};

std::uint16_t free_loopback_port();
std::string read_text(const std::filesystem::path& path);
// An empty folder under the system's temporary folder, removed by the destructor.
struct TempDir {
  explicit TempDir(const std::string& tag);
  ~TempDir();
  std::filesystem::path path;
};

// Runs a program to completion; true when it exited with status 0.
bool run_to_completion(const std::vector<std::string>& argv);

class WebDriver {
 public:
  explicit WebDriver(std::uint16_t port) : base_("http://127.0.0.1:" + std::to_string(port)) {}
  // Polls /status until the driver answers ready.
  bool wait_ready(std::chrono::seconds limit);
  // POST /session; the browser is `binary` started with `args`.
  std::optional<std::string> new_session(const std::string& binary, const std::vector<std::string>& args,
                                         std::string* error);
  void delete_session();
  // Runs `body` as the inside of an async function; its `args` are arguments[0..].
  // Returns {"ok": value} or {"err": text}; a WebDriver failure as {"err": …} too.
  Json run_async(const std::string& body, const Json& args = Json::array());
  // The window's PNG screenshot bytes.
  std::optional<std::string> screenshot();

 private:
  std::optional<Json> request(const char* method, const std::string& path, const Json* body, std::string* error);
  std::string base_;
  std::string session_;
};

}  // namespace pelko::e2e
