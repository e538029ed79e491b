/*
 * Serves files to the web view over loopback HTTP, with one event loop and a small pool of
 * workers. The loop accepts connections and holds them while their request heads arrive; a
 * complete head moves the connection into a job queue, where a worker answers it with blocking
 * sends and then closes it or returns it to the loop. A connection thus has one owner at a time,
 * and moves between threads only under the mutex, which also guards the open count and the stop
 * flag. A pipe wakes the loop from poll when a connection comes back or the server stops.
 */
#include "host/media_server.h"

#include "host/asset_paths.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/unique_fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace pelko::host {

namespace {

constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
constexpr int kSendTimeoutSeconds = 60;  // a paused player stops reading for a while

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE that would end the process. An expired send timeout, or a full buffer
// on a non-blocking socket, also counts as failure.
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

// `extra` must be whole header lines, each with its own CRLF. The zero Content-Length tells a
// client on a kept connection that the answer ends here.
bool send_status(int fd, int code, std::string_view reason, bool keep_alive, std::string_view extra = {}) {
  auto text = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\n{}Connection: {}\r\n\r\n", code, reason, extra,
                          keep_alive ? "keep-alive" : "close");
  return send_all(fd, text.data(), text.size());
}

std::string_view reason_for(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

// For answers given by the event loop on a non-blocking socket: best effort. What
// the client already sent is read first: closing with unread bytes would reset the
// connection, and the client might lose the answer.
void refuse(int fd, int code) {
  char scratch[4096];
  // Bounded to 16 reads of 4096 bytes, 64 KiB in all, so that a client that keeps sending cannot
  // hold up the event loop.
  for (int i = 0; i < 16 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {}
  (void)send_status(fd, code, reason_for(code), false);  // a client already gone has nobody to tell
}

void set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// Goes through every byte even after a mismatch, so the time taken does not tell how much of the
// token was right. Only a difference in length returns early.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::expected<std::unique_ptr<MediaServer>, std::string> MediaServer::start(const FolderScope& scope,
                                                                            MediaLimits limits) {
  unsigned char random[24];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
    return std::unexpected("no random bytes for the media token: " + fs::os_error_text(errno));
  std::string token;
  // Two hex digits per byte: 24 random bytes give a token of 48 characters, which needs no
  // escaping in a URL.
  for (unsigned char b : random) token += fmt::format("{:02x}", b);

  UniqueFd listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listening) return std::unexpected("media server socket: " + fs::os_error_text(errno));
  const int fd = listening.get();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one, for the URLs
  // and the Host check.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected("media server bind: " + fs::os_error_text(errno));
  }
  int wake[2];
  // Both ends are non-blocking: the loop reads until the pipe is empty, and wake() must not block
  // when it is full.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
    return std::unexpected("media server pipe: " + fs::os_error_text(errno));
  try {
    return std::unique_ptr<MediaServer>(new MediaServer(scope, limits, std::move(listening), UniqueFd(wake[0]),
                                                        UniqueFd(wake[1]), ntohs(addr.sin_port), std::move(token)));
  } catch (const std::system_error& e) {  // its event loop could not start; its descriptors went with it
    return std::unexpected(std::string("media server thread: ") + e.what());
  }
}

MediaServer::MediaServer(const FolderScope& scope, MediaLimits limits, UniqueFd listen_fd, UniqueFd wake_read,
                         UniqueFd wake_write, std::uint16_t port, std::string token)
    : scope_(scope),
      limits_(limits),
      listen_fd_(std::move(listen_fd)),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)),
      port_(port),
      token_(std::move(token)) {
  // Started in the body, once the descriptors and limits the loop uses are in place.
  loop_ = thread::NamedThread("asset:http", [this] { event_loop(); });
}

MediaServer::~MediaServer() { stop(); }

std::string MediaServer::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string MediaServer::url_for(const std::filesystem::path& file) const {
  return fmt::format("{}/{}/{}", origin(), token_, percent_encode(file.string()));
}

void MediaServer::wake() {
  char b = 1;
  (void)!::write(wake_write_.get(), &b, 1);  // a full pipe already wakes the loop
}

// Safe to repeat: a second call finds the flag set and returns. The loop is joined before the
// workers because it is the thread that adds to `workers_`; after that the list can no longer grow
// while it is walked.
void MediaServer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Shutdown makes a send blocked on a slow client fail at once, so its worker can be joined.
    // The descriptor stays open, as the worker still owns it.
    for (int fd : serving_) ::shutdown(fd, SHUT_RDWR);
  }
  work_ready_.notify_all();
  wake();
  if (loop_.joinable()) loop_.join();
  for (auto& w : workers_) w.join();
  // Nothing runs now but this thread.
  jobs_.clear();
  returned_.clear();
  listen_fd_.reset();
  wake_read_.reset();
  wake_write_.reset();
}

// Takes the mutex itself, so the caller must not hold it. The descriptor is closed before the
// count drops, so the count does not fall below what is really open.
void MediaServer::close_connection(Connection& conn) {
  conn.fd.reset();
  std::lock_guard lock(mutex_);
  --open_;
}

void MediaServer::event_loop() {
  std::list<Connection> waiting;  // oldest first: every deadline is its arrival plus one limit
  Clock::time_point backoff_until{};
  std::vector<pollfd> fds;
  std::vector<std::list<Connection>::iterator> polled;
  for (;;) {
    std::vector<Connection> back;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      // Swapped out so that advance() runs without the lock, which it takes itself when it hands
      // over or closes a connection.
      back.swap(returned_);
    }
    for (auto& conn : back) {
      waiting.push_back(std::move(conn));
      // It may already hold the next, pipelined, head.
      if (!advance(waiting.back(), false)) waiting.pop_back();
    }

    auto now = Clock::now();
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (now < it->deadline) {
        ++it;
        continue;
      }
      // Between requests a quiet connection just ends; a started head is told why.
      if (!it->received.empty()) refuse(it->fd.get(), 408);
      close_connection(*it);
      it = waiting.erase(it);
    }

    fds.clear();
    polled.clear();
    fds.push_back({wake_read_.get(), POLLIN, 0});
    // During a backoff the listening socket is left out, since its queue would make poll return at
    // once; the end of the backoff then counts as a deadline.
    bool accepting = now >= backoff_until;
    if (accepting) fds.push_back({listen_fd_.get(), POLLIN, 0});
    std::optional<Clock::time_point> next;
    if (!accepting) next = backoff_until;
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      fds.push_back({it->fd.get(), POLLIN, 0});
      polled.push_back(it);
      if (!next || it->deadline < *next) next = it->deadline;
    }
    // -1 waits without limit. Rounding up matters: with 0.4 ms left, a timeout of 0 would make the
    // loop spin until the deadline, while 1 sleeps past it.
    int timeout = -1;
    if (next)
      timeout = static_cast<int>(
          std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*next - now).count()));
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      log::error(log::kTarget, "media server: poll: {}", fs::os_error_text(errno));
      break;
    }
    if (fds[0].revents) {
      char drain[64];
      // Emptied before the next pass takes `returned_`: a connection returned in between is either
      // picked up there or has written a new byte.
      while (::read(wake_read_.get(), drain, sizeof drain) > 0) {}
    }
    // Entry 0 is the pipe and entry 1 the listening socket when accepting, so connections start at
    // 2, or at 1 during a backoff. They are handled before accepting, because accept_one may drop
    // the oldest one and leave its iterator in `polled` dangling.
    std::size_t first_conn = accepting ? 2 : 1;
    for (std::size_t i = 0; i < polled.size(); ++i)
      if (fds[first_conn + i].revents && !advance(*polled[i], true)) waiting.erase(polled[i]);
    // A burst drains the backlog at once: a full backlog drops new handshakes, which
    // clients retry only after a second.
    if (accepting && fds[1].revents)
      for (int i = 0; i < 64 && accept_one(waiting, backoff_until); ++i) {}
  }
  for (auto& conn : waiting) close_connection(conn);
}

// Returns true when another accept is worth trying, false when the queue is empty or accepting has
// to pause.
bool MediaServer::accept_one(std::list<Connection>& waiting, Clock::time_point& backoff_until) {
  UniqueFd accepted(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!accepted) {
    if (errno == EINTR || errno == ECONNABORTED) return true;
    // Out of descriptors or memory: retrying at once would spin; the queue waits.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      auto now = Clock::now();
      // The first failure is logged and sets the backoff 100 ms ahead. A retry at its end is
      // within the 200 ms allowed here, so it stays silent while the shortage lasts.
      if (now > backoff_until + 2 * kAcceptBackoff)  // once per spell, not ten times a second
        log::warn(log::kTarget, "media server: accept: {}", fs::os_error_text(errno));
      backoff_until = now + kAcceptBackoff;
    }
    return false;
  }
  timeval send_limit{kSendTimeoutSeconds, 0};
  ::setsockopt(accepted.get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  bool full;
  {
    std::lock_guard lock(mutex_);
    full = open_ >= limits_.max_connections;
    // Counts the newcomer if it will be kept. With a limit of 8 and 8 open, one of them waiting,
    // the count goes to 9 and closing the oldest brings it back to 8. A newcomer refused below was
    // not counted, so it is just closed.
    if (!full || !waiting.empty()) ++open_;
  }
  if (full) {
    if (waiting.empty()) {  // every connection is being served
      refuse(accepted.get(), 503);
      return true;
    }
    close_connection(waiting.front());  // the one that has waited longest for its request
    waiting.pop_front();
  }
  waiting.push_back({std::move(accepted), {}, Clock::now() + limits_.head_deadline});
  return true;
}

// True means the connection keeps waiting. False means it was handed over or closed, and the
// caller must remove its entry from the list.
bool MediaServer::advance(Connection& conn, bool readable) {
  bool ended = false;
  while (readable && conn.received.size() <= kMaxHead) {
    char chunk[4096];
    // Reads at most one byte more than the limit, 16385 in all, which is enough for frame_head to
    // report TooLarge without letting the buffer grow further.
    std::size_t room = std::min(sizeof chunk, kMaxHead + 1 - conn.received.size());
    ssize_t n = ::recv(conn.fd.get(), chunk, room, MSG_DONTWAIT);
    if (n > 0) {
      conn.received.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ended = true;  // closed by the peer, or failed
    break;
  }
  // Framed even when the peer has closed its side: a complete head that came before the end is
  // still answered.
  auto frame = frame_head(conn.received);
  switch (frame.state) {
    case HeadFrame::State::Complete: hand_to_worker(std::move(conn), frame.length); return false;
    case HeadFrame::State::Malformed:
    case HeadFrame::State::TooLarge:
      refuse(conn.fd.get(), frame.state == HeadFrame::State::TooLarge ? 431 : 400);
      close_connection(conn);
      return false;
    case HeadFrame::State::Incomplete:
      if (!ended) return true;
      close_connection(conn);
      return false;
  }
  return true;
}

void MediaServer::hand_to_worker(Connection conn, std::size_t head_length) {
  std::unique_lock lock(mutex_);
  jobs_.push_back({std::move(conn), head_length});
  // A worker that was notified but has not woken still counts as idle while its job is still
  // queued, so the two numbers are compared. With one idle worker and two jobs a second worker is
  // started, up to the limit.
  if (jobs_.size() > idle_workers_ && workers_.size() < limits_.workers) {
    try {
      workers_.emplace_back("asset:conn", [this] { worker_loop(); });
    } catch (const std::system_error& e) {
      // The job waits for a busy worker; with none at all it is refused.
      log::warn(log::kTarget, "media server: no new worker: {}", e.what());
      if (workers_.empty()) {
        Connection refused = std::move(jobs_.back().conn);
        jobs_.pop_back();
        // Released first because close_connection locks the same mutex.
        lock.unlock();
        refuse(refused.fd.get(), 503);
        close_connection(refused);
        return;
      }
    }
  }
  work_ready_.notify_one();
}

// Holds the mutex except while a request is being answered. On stop a worker leaves queued jobs
// alone; stop() drops them after the join.
void MediaServer::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_workers_;
    work_ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_workers_;
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    const int fd = job.conn.fd.get();
    serving_.insert(fd);
    lock.unlock();

    // Sends must wait for a slow reader here, up to the send timeout. The socket is made
    // non-blocking again before it goes back to the loop.
    set_blocking(fd, true);
    bool keep = false;
    auto req = parse_head(std::string_view(job.conn.received).substr(0, job.head_length));
    if (!req)
      (void)send_status(fd, req.error(), reason_for(req.error()), false);  // closed next either way
    else
      keep = serve_request(fd, *req);
    // Only the answered head is removed; bytes of a pipelined request stay for the loop to frame.
    job.conn.received.erase(0, job.head_length);

    lock.lock();
    serving_.erase(fd);
    if (keep && !stopping_) {
      set_blocking(fd, false);
      job.conn.deadline = Clock::now() + limits_.head_deadline;
      returned_.push_back(std::move(job.conn));
      wake();
    } else {
      // Closed under the lock: stop() must never shut down a reused number.
      job.conn.fd.reset();
      --open_;
    }
  }
}

// The result says whether the connection can take another request: the client wants it kept and
// the whole answer went out.
bool MediaServer::serve_request(int fd, const RequestHead& req) {
  bool keep = req.keep_alive;
  if (req.method != "GET" && req.method != "HEAD")
    return send_status(fd, 405, "Method Not Allowed", keep, "Allow: GET, HEAD\r\n") && keep;
  std::string prefix = "/" + token_ + "/";
  // Must be the very address that origin() writes: "localhost" with the right port is refused. A
  // wrong host, token, path or a file outside the scope all get the same 403.
  bool host_ok = req.host == fmt::format("127.0.0.1:{}", port_);
  bool token_ok = req.target.size() > prefix.size() &&
                  constant_time_equal(std::string_view(req.target).substr(0, prefix.size()), prefix);
  std::optional<std::filesystem::path> requested;
  if (host_ok && token_ok) requested = decode_asset_path(std::string_view(req.target).substr(prefix.size()));
  auto file = requested ? scope_.open(*requested) : std::nullopt;
  if (!file) return send_status(fd, 403, "Forbidden", keep) && keep;
  auto size = file->size();
  auto range = parse_range(req.range, size);
  if (std::holds_alternative<Unsatisfiable>(range))
    return send_status(fd, 416, "Range Not Satisfiable", keep, fmt::format("Content-Range: bytes */{}\r\n", size)) &&
           keep;
  std::uint64_t first = 0, count = size;
  std::string head_text;
  if (auto* r = std::get_if<ByteRange>(&range)) {
    first = r->first;
    // Both ends are inclusive: bytes 100 to 199 make a count of 100.
    count = r->last - r->first + 1;
    head_text =
        fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\n", r->first, r->last, size);
  } else {
    head_text = "HTTP/1.1 200 OK\r\n";
  }
  head_text += fmt::format(
      "Content-Type: {}\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\nCache-Control: no-store\r\n"
      // The page may draw frames into a canvas (crossorigin media) without tainting it.
      "Access-Control-Allow-Origin: {}\r\nConnection: {}\r\n\r\n",
      media_type_for(file->real_path()), count, kPageOrigin, keep ? "keep-alive" : "close");
  bool ok = send_all(fd, head_text.data(), head_text.size());
  // HEAD gets the same headers, with the length of the body it does not receive.
  if (ok && req.method == "GET") {
    char data[64 * 1024];
    auto offset = static_cast<off_t>(first);
    while (ok && count > 0) {
      ssize_t n = ::pread(file->fd(), data, std::min<std::uint64_t>(sizeof data, count), offset);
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
  // After a partial body the connection has to close, or the client would take the next answer for
  // the bytes still owed.
  return ok && keep;
}

}  // namespace pelko::host
