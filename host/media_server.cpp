#include "host/media_server.h"

#include "host/asset_paths.h"
#include "base/fs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace pelko::host {

namespace {

constexpr std::size_t kMaxHead = 16 * 1024;

struct Request {
  std::string method;
  std::string target;
  std::string host;
  std::string range;
  bool keep_alive = true;
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::optional<Request> parse_head(std::string_view head) {
  Request r;
  auto eol = head.find("\r\n");
  auto line = head.substr(0, eol);
  auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  auto version = line.substr(sp2 + 1);
  r.keep_alive = version == "HTTP/1.1";
  head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
  while (!head.empty()) {
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = lower(trim(line.substr(0, colon)));
    auto value = trim(line.substr(colon + 1));
    if (name == "host") r.host = value;
    else if (name == "range") r.range = value;
    else if (name == "connection") r.keep_alive = lower(value) != "close" && (r.keep_alive || lower(value) == "keep-alive");
  }
  return r;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool send_status(int fd, int code, std::string_view reason, bool keep_alive, std::string_view extra = {}) {
  auto text = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\n{}Connection: {}\r\n\r\n", code, reason, extra,
                          keep_alive ? "keep-alive" : "close");
  return send_all(fd, text.data(), text.size());
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

std::expected<std::unique_ptr<MediaServer>, std::string> MediaServer::start(const FolderScope& scope) {
  unsigned char random[24];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
    return std::unexpected("no random bytes for the media token: " + fs::os_error_text(errno));
  std::string token;
  for (unsigned char b : random) token += fmt::format("{:02x}", b);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("media server socket: " + fs::os_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    auto err = fs::os_error_text(errno);
    ::close(fd);
    return std::unexpected("media server bind: " + err);
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    auto err = fs::os_error_text(errno);
    ::close(fd);
    return std::unexpected("media server pipe: " + err);
  }
  return std::unique_ptr<MediaServer>(new MediaServer(scope, fd, wake, ntohs(addr.sin_port), std::move(token)));
}

MediaServer::MediaServer(const FolderScope& scope, int listen_fd, int wake_fd[2], std::uint16_t port, std::string token)
    : scope_(scope), listen_fd_(listen_fd), wake_read_(wake_fd[0]), wake_write_(wake_fd[1]), port_(port),
      token_(std::move(token)) {
  acceptor_ = std::thread([this] {
    name_thread("asset:http");
    accept_loop();
  });
}

MediaServer::~MediaServer() { stop(); }

std::string MediaServer::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string MediaServer::url_for(const std::filesystem::path& file) const {
  return fmt::format("{}/{}/{}", origin(), token_, percent_encode(file.string()));
}

void MediaServer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& c : connections_)
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  }
  char b = 1;
  (void)!::write(wake_write_, &b, 1);
  if (acceptor_.joinable()) acceptor_.join();
  // No new connection can appear now; wait for the open ones to notice the shutdown.
  for (auto& c : connections_)
    if (c.thread.joinable()) c.thread.join();
  connections_.clear();
  ::close(listen_fd_);
  ::close(wake_read_);
  ::close(wake_write_);
}

void MediaServer::reap_finished() {
  std::list<Connection> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  for (auto& c : finished) c.thread.join();
}

void MediaServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    reap_finished();
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval idle{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    auto& c = connections_.emplace_back(Connection{fd, {}});
    c.thread = std::thread([this, fd, &c] {
      name_thread("asset:conn");
      serve_connection(fd);
      std::lock_guard done_lock(mutex_);  // closed under the lock: stop() must never shut down a reused number
      ::close(fd);
      c.fd = -1;
      c.done = true;
    });
  }
}

void MediaServer::serve_connection(int fd) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHead) {
        send_status(fd, 431, "Request Header Fields Too Large", false);
        return;
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    auto head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    auto req = parse_head(head);
    if (!req) {
      send_status(fd, 400, "Bad Request", false);
      return;
    }
    bool keep = req->keep_alive;
    if (req->method != "GET" && req->method != "HEAD") {
      if (!send_status(fd, 405, "Method Not Allowed", keep, "Allow: GET, HEAD\r\n") || !keep) return;
      continue;
    }
    std::string prefix = "/" + token_ + "/";
    bool host_ok = req->host == fmt::format("127.0.0.1:{}", port_);
    bool token_ok = req->target.size() > prefix.size() &&
                    constant_time_equal(std::string_view(req->target).substr(0, prefix.size()), prefix);
    std::optional<std::filesystem::path> file;
    if (host_ok && token_ok)
      if (auto requested = decode_asset_path(std::string_view(req->target).substr(prefix.size())))
        file = scope_.resolve(*requested);
    if (!file) {
      if (!send_status(fd, 403, "Forbidden", keep) || !keep) return;
      continue;
    }
    int file_fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (file_fd < 0 || ::fstat(file_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (file_fd >= 0) ::close(file_fd);
      if (!send_status(fd, 404, "Not Found", keep) || !keep) return;
      continue;
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    auto range = parse_range(req->range, size);
    if (std::holds_alternative<Unsatisfiable>(range)) {
      ::close(file_fd);
      if (!send_status(fd, 416, "Range Not Satisfiable", keep, fmt::format("Content-Range: bytes */{}\r\n", size)) ||
          !keep)
        return;
      continue;
    }
    std::uint64_t first = 0, count = size;
    std::string head_text;
    if (auto* r = std::get_if<ByteRange>(&range)) {
      first = r->first;
      count = r->last - r->first + 1;
      head_text = fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\n", r->first, r->last, size);
    } else {
      head_text = "HTTP/1.1 200 OK\r\n";
    }
    head_text += fmt::format(
        "Content-Type: {}\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\nCache-Control: no-store\r\n"
        // The page may draw frames into a canvas (crossorigin media) without tainting it.
        "Access-Control-Allow-Origin: {}\r\nConnection: {}\r\n\r\n",
        media_type_for(*file), count, kPageOrigin, keep ? "keep-alive" : "close");
    bool ok = send_all(fd, head_text.data(), head_text.size());
    if (ok && req->method == "GET") {
      char data[64 * 1024];
      auto offset = static_cast<off_t>(first);
      while (ok && count > 0) {
        ssize_t n = ::pread(file_fd, data, std::min<std::uint64_t>(sizeof data, count), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ok = false;  // the file shrank: the promised length cannot be kept
          break;
        }
        ok = send_all(fd, data, static_cast<std::size_t>(n));
        offset += n;
        count -= static_cast<std::uint64_t>(n);
      }
    }
    ::close(file_fd);
    if (!ok || !keep) return;
  }
}

}  // namespace pelko::host
