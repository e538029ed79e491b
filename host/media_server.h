#pragma once
// The asset protocol's media door: a loopback HTTP origin from which WebKitGTK's
// media engine plays and seeks <video> and <audio> (it cannot read custom schemes).
//
// Bound to 127.0.0.1 on a free port. Only GET and HEAD of "/<token>/<encoded path>"
// are answered, the token being fresh random bytes per run and the Host header
// having to name this origin (defeats DNS rebinding from other browsers' pages).
// Files pass the same FolderScope check as the image scheme. Range → 206.
//
// Threads: one acceptor ("asset:http") and one per open connection ("asset:conn"),
// all owned and joined by stop(), which the destructor calls.
#include "host/asset_scope.h"

#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace pelko::host {

class MediaServer {
 public:
  static std::expected<std::unique_ptr<MediaServer>, std::string> start(const FolderScope& scope);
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
  MediaServer(const FolderScope& scope, int listen_fd, int wake_fd[2], std::uint16_t port, std::string token);
  void accept_loop();
  void serve_connection(int fd);
  void reap_finished();

  struct Connection {
    int fd;
    std::thread thread;
    bool done = false;
  };

  const FolderScope& scope_;
  int listen_fd_;
  int wake_read_, wake_write_;
  std::uint16_t port_;
  std::string token_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<Connection> connections_;
  bool stopping_ = false;
};

}  // namespace pelko::host
