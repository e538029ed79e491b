#pragma once
// The asset protocol's media door: a loopback HTTP origin from which WebKitGTK's
// media engine plays and seeks <video> and <audio> (it cannot read custom schemes).
//
// Bound to 127.0.0.1 on a free port. Only GET and HEAD of "/<token>/<encoded path>"
// are answered, the token being fresh random bytes per run and the Host header
// having to name this origin (defeats DNS rebinding from other browsers' pages).
// Files pass the same FolderScope as the image scheme, opened once. Range → 206.
//
// Threads: one event loop ("asset:http") accepts connections and reads request
// heads for all of them without blocking; a complete head goes to a worker
// ("asset:conn", started on demand up to `workers`), which answers it and hands a
// kept-alive connection back to the loop. All are owned and joined by stop(),
// which the destructor calls.
//
// Bounds: at most `max_connections` open connections — one more evicts the one that
// has waited longest for its request, or is answered 503 when all are being served;
// each request head must be complete within `head_deadline` (408 otherwise) and
// within kMaxHead bytes (431); accept errors (descriptors exhausted) back off.
#include "base/thread.h"
#include "base/unique_fd.h"
#include "host/asset_scope.h"
#include "host/http_head.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace pelko::host {

struct MediaLimits {
  std::size_t max_connections = 32;
  std::size_t workers = 16;
  std::chrono::milliseconds head_deadline{10'000};
};

class MediaServer {
 public:
  static std::expected<std::unique_ptr<MediaServer>, std::string> start(const FolderScope& scope,
                                                                        MediaLimits limits = {});
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  void stop();
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:PORT"
  std::string origin() const;
  std::string url_for(const std::filesystem::path& file) const;

 private:
  using Clock = std::chrono::steady_clock;
  // A connection between requests, owned by whichever thread holds it.
  struct Connection {
    UniqueFd fd;
    std::string received;  // bytes of the next head (and any pipelined after it)
    Clock::time_point deadline;
  };
  struct Job {
    Connection conn;
    std::size_t head_length = 0;
  };

  MediaServer(const FolderScope& scope, MediaLimits limits, UniqueFd listen_fd, UniqueFd wake_read, UniqueFd wake_write,
              std::uint16_t port, std::string token);
  void event_loop();
  // false: nothing more to accept now.
  bool accept_one(std::list<Connection>& waiting, Clock::time_point& backoff_until);
  // Reads what arrived (when `readable`) and acts on a complete or bad head.
  // false: the connection left the loop (answered, closed or handed to a worker).
  bool advance(Connection& conn, bool readable);
  void hand_to_worker(Connection conn, std::size_t head_length);
  void worker_loop();
  // false: close the connection after this request.
  bool serve_request(int fd, const RequestHead& req);
  void close_connection(Connection& conn);
  void wake();

  const FolderScope& scope_;
  const MediaLimits limits_;
  UniqueFd listen_fd_;
  UniqueFd wake_read_, wake_write_;
  std::uint16_t port_;
  std::string token_;
  thread::NamedThread loop_;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<Job> jobs_;
  std::vector<Connection> returned_;  // kept alive by a worker, back to the loop
  std::vector<thread::NamedThread> workers_;
  std::size_t idle_workers_ = 0;
  std::size_t open_ = 0;   // every open connection, wherever it is
  std::set<int> serving_;  // descriptors a worker holds: shut down by stop()
  bool stopping_ = false;
};

}  // namespace pelko::host
