/*
 * Runs child processes, temporary folders and a WebDriver client for the end-to-end tests. Child
 * holds one process id from spawn until it is reaped, and run_to_completion builds on it for
 * one-shot commands. The WebDriver methods all go through request, which unwraps the reply's
 * "value". Call wait_ready first, then new_session, which stores the id that scripts, screenshots
 * and delete_session put in their URLs.
 */
#include "harness.h"

#include "fakes/spawn.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace pelko::e2e {

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_changes,
             const std::filesystem::path& log) {
  auto env = fakes::current_environment();
  for (const auto& [k, v] : env_changes) {
    if (v.empty())
      env.erase(k);  // an empty value removes the variable
    else
      env[k] = v;
  }
  pid_t pid = fakes::spawn_logged(argv, env, log);
  // After a failed spawn pid_ is not set, and waiting or stopping treats an id of 0 or less as no
  // child.
  if (pid > 0) pid_ = pid;
}

// Polls without blocking so that the limit can be kept. Gives the exit code, or 128 plus the
// signal number, so a child ended by SIGTERM (15) gives 143. No value means there is no child or
// it outlived the limit.
std::optional<int> Child::wait_for_exit(std::chrono::seconds limit) {
  if (pid_ <= 0) return std::nullopt;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // The id is free for reuse once the child is reaped, so forgetting it keeps a later stop()
      // from signalling a stranger.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Asks with SIGTERM, waits up to 10 seconds, then forces with SIGKILL. The last waitpid blocks
// until the killed child is reaped, so no zombie remains.
void Child::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  pid_t pid = pid_;
  if (!wait_for_exit(std::chrono::seconds(10))) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid_ = -1;
}

// The port in addr stays 0, so bind lets the kernel choose one and getsockname reads it back. The
// socket is closed before returning so that the caller can bind the port.
std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A file that cannot be opened reads as empty text.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process id keeps parallel test processes apart. Within one process, two live objects need
// different tags, since the second would wipe the first one's folder.
TempDir::TempDir(const std::string& tag) {
  path = std::filesystem::temp_directory_path() / (tag + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path, ec);
}

// True only for exit code 0 within 300 seconds; a timeout or death by signal gives false.
bool run_to_completion(const std::vector<std::string>& argv) {
  Child child(argv, {}, "/dev/null");
  auto status = child.wait_for_exit(std::chrono::seconds(300));
  return status && *status == 0;
}

namespace {

// libcurl may deliver a body in several pieces, so each is appended. Returning fewer bytes than
// were given would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

// Gives the reply's "value", or null JSON when an object reply has none. A transport failure, a
// body that is not JSON and a "value" holding "error" all give no value, with the reason in
// `error` if the caller passed one.
std::optional<Json> WebDriver::request(const char* method, const std::string& path, const Json* body,
                                       std::string* error) {
  CURL* curl = curl_easy_init();
  std::string response, payload = body ? json::to_compact(*body) : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, (base_ + path).c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // The asterisk bypasses any proxy set in the environment.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // libcurl keeps this pointer without copying the text, so payload must live until the transfer
  // is done.
  if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 180L);  // session start on a loaded 2-core machine
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    if (error) *error = curl_easy_strerror(rc);
    return std::nullopt;
  }
  // With exceptions off, bad JSON comes back as a discarded value.
  auto parsed = Json::parse(response, nullptr, false);
  if (parsed.is_discarded()) {
    if (error) *error = "not JSON: " + response;
    return std::nullopt;
  }
  if (parsed.contains("value") && parsed["value"].is_object() && parsed["value"].contains("error")) {
    if (error) *error = json::to_compact(parsed["value"]);
    return std::nullopt;
  }
  return parsed.value("value", Json());
}

// A refused connection counts as not ready yet and is tried again after 100 ms.
bool WebDriver::wait_ready(std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto status = request("GET", "/status", nullptr, nullptr);
    if (status && status->value("ready", false)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::optional<std::string> WebDriver::new_session(const std::string& binary, const std::vector<std::string>& args,
                                                  std::string* error) {
  Json caps = {
      {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  auto value = request("POST", "/session", &caps, error);
  if (!value || !value->contains("sessionId")) return std::nullopt;
  session_ = (*value)["sessionId"].get<std::string>();
  // In milliseconds: 120 s for a script, below the 180 s limit in request, so the driver can
  // report a slow script before the transfer itself times out.
  Json timeouts = {{"script", 120000}};
  request("POST", "/session/" + session_ + "/timeouts", &timeouts, nullptr);
  return session_;
}

void WebDriver::delete_session() {
  if (session_.empty()) return;
  request("DELETE", "/session/" + session_, nullptr, nullptr);
  session_.clear();
}

// Runs `body` as an async function, so it may use await and return. It sees `args` as its
// `arguments`, without the completion callback the driver adds last. A body "return arguments[0] +
// 1" with args [2] gives {"ok": 3}, and a throw gives {"err": text}. An undefined result becomes
// null so that "ok" survives JSON.
Json WebDriver::run_async(const std::string& body, const Json& args) {
  Json call = {{"script",
                "const __done = arguments[arguments.length - 1];\n"
                "(async function () {\n" +
                    body +
                    "\n}).apply(null, Array.prototype.slice.call(arguments, 0, -1))"
                    ".then((v) => __done({ ok: v === undefined ? null : v }), (e) => __done({ err: String(e) }));"},
               {"args", args}};
  std::string error;
  auto value = request("POST", "/session/" + session_ + "/execute/async", &call, &error);
  // Driver failures take the same "err" form as script errors, so callers check one key.
  if (!value) return Json{{"err", "webdriver: " + error}};
  return *value;
}

std::optional<std::string> WebDriver::screenshot() {
  auto value = request("GET", "/session/" + session_ + "/screenshot", nullptr, nullptr);
  if (!value || !value->is_string()) return std::nullopt;
  gsize size = 0;
  guchar* raw = g_base64_decode(value->get<std::string>().c_str(), &size);
  // The explicit size keeps zero bytes in the image from cutting it short.
  std::string bytes(reinterpret_cast<char*>(raw), size);
  g_free(raw);
  return bytes;
}

}  // namespace pelko::e2e
