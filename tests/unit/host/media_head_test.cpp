// The media door's request heads: what it refuses, how soon, and that idle or
// half-sent connections cannot crowd out a real request.
#include <gtest/gtest.h>

#include "host/asset_paths.h"
#include "host/asset_scope.h"
#include "host/http_head.h"
#include "host/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace pelko::host;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Gives back a connected loopback socket that the caller closes, or -1 when the connect fails. The
// address and port go in network byte order, hence htonl and htons.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Linux reports an expired receive limit as a failed recv, which ends read_all the same way as a
  // close does.
  timeval limit{10, 0};  // a hung server fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Everything the server sends until it closes (or the 10 s guard).
std::string read_all(int fd) {
  // Both 0 (the server closed) and -1 (an error or the expired limit) end the loop, so a timeout
  // returns whatever had arrived by then, possibly nothing.
  std::string all;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  return all;
}

// The prefix "HTTP/1.1 " is 9 characters long, so the code sits at offsets 9 to 11 and needs an
// answer of at least 12 bytes: "HTTP/1.1 408 ..." gives 408. An empty or cut answer gives 0, which
// no case expects.
int status_of(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

// Starts a real server on a temporary folder with one granted directory and one 4-byte clip, then
// talks to it over raw sockets so that malformed bytes can be sent as they are. Since server_ is
// declared after scope_, it is also destroyed before the scope it was started with.
class MediaHeads : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folder; the
    // removal clears leftovers of an earlier run that had the same id.
    root_ = stdfs::temp_directory_path() / fmt::format("pelko-heads-{}", ::getpid());
    stdfs::remove_all(root_);
    stdfs::create_directories(root_ / "clips");
    // The temporary stream closes at the end of this statement, so the clip is on disk before the
    // server starts.
    std::ofstream(root_ / "clips/a.mp4") << "clip";
    ASSERT_TRUE(scope_.allow_directory(root_ / "clips", true));
    MediaLimits limits;
    // Short enough that the cases waiting for a 408 finish quickly, and a cap of 8 that a test can
    // exceed with a few dozen sockets.
    limits.head_deadline = 400ms;
    limits.max_connections = 8;
    auto server = MediaServer::start(scope_, limits);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }
  void TearDown() override {
    // The server goes first, so that nothing is serving from the folder while it is deleted.
    server_.reset();
    stdfs::remove_all(root_);
  }
  // `extra` lands between Host and Connection and must bring its own CRLF after each header.
  // Cutting the origin off the URL leaves the request target. "Connection: close" makes the server
  // hang up after answering, which is what ends read_all without waiting for its guard.
  std::string good_request(std::string_view extra = {}) const {
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Connection: close\r\n\r\n",
                       server_->url_for(root_ / "clips/a.mp4").substr(server_->origin().size()), server_->port(),
                       extra);
  }
  // Sends `parts` with `pause` between them and returns the status answered.
  int exchange(const std::vector<std::string>& parts, std::chrono::milliseconds pause = 0ms) {
    int fd = connect_to(server_->port());
    if (fd < 0) return -1;
    // A failed send is ignored on purpose: the server may refuse the head and close before the
    // later parts go out, and its answer is still what counts. MSG_NOSIGNAL turns the SIGPIPE of
    // such a send into an error return.
    for (const auto& p : parts) {
      (void)::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(pause);
    }
    auto answer = read_all(fd);
    ::close(fd);
    return status_of(answer);
  }

  stdfs::path root_;
  FolderScope scope_;
  std::unique_ptr<MediaServer> server_;
};

}  // namespace

// Every row but the last is decided by the bytes themselves. The last one is well formed so far
// and lacks its blank line, so it gets 408 when the 400 ms run out. The row with a late bare LF
// has no blank line either, yet must give 400: a malformed line is refused without waiting for the
// rest.
TEST_F(MediaHeads, WhatTheDoorCannotReadIsAnsweredAtOnce) {
  auto port = server_->port();
  struct Case {
    const char* what;
    std::vector<std::string> parts;
    int status;
  };
  // The `good_request` calls run here, while the table is built, so they already carry the port of
  // this test's server.
  const std::vector<Case> cases = {
      {"a good request", {good_request()}, 200},
      {"a good request in pieces", {good_request().substr(0, 10), good_request().substr(10)}, 200},
      {"a second Host after a wrong one",
       {good_request().insert(good_request().find("Host:"), "Host: evil.example\r\n")},
       400},
      {"the right Host twice", {good_request(fmt::format("Host: 127.0.0.1:{}\r\n", port))}, 400},
      {"two Range headers", {good_request("Range: bytes=0-1\r\nRange: bytes=2-3\r\n")}, 400},
      {"lines ending in bare LF", {fmt::format("GET / HTTP/1.1\nHost: 127.0.0.1:{}\n\n", port)}, 400},
      {"a bare LF late in the head", {fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\n", port)}, 400},
      {"a CR without LF", {"GET / HTTP/1.1\rHost: x\r\n\r\n"}, 400},
      {"a header without a colon", {good_request("Nonsense\r\n")}, 400},
      {"a folded header line", {good_request("X-A: 1\r\n  continued\r\n")}, 400},
      {"a request body", {good_request("Content-Length: 5\r\n")}, 400},
      {"chunked", {good_request("Transfer-Encoding: chunked\r\n")}, 400},
      {"no version", {"GET /\r\n\r\n"}, 400},
      {"another version", {fmt::format("GET / HTTP/2.0\r\nHost: 127.0.0.1:{}\r\n\r\n", port)}, 505},
      // 17,000 bytes whose blank line arrives: still more than the head may hold.
      {"an oversized complete head", {good_request("X-Pad: " + std::string(17'000, 'a') + "\r\n")}, 431},
      {"an endless head", {"GET / HTTP/1.1\r\nX-Pad: " + std::string(20'000, 'a')}, 431},
      {"a head that never ends", {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"}, 408},
  };
  // Each case has its own connection, so a refusal cannot influence the next row. A failed connect
  // yields -1 and fails that row under its name.
  for (const auto& c : cases) EXPECT_EQ(exchange(c.parts), c.status) << c.what;
}

TEST_F(MediaHeads, OneDeadlineHoldsForTheWholeHead) {
  // One byte every 100 ms keeps every single receive short; the head as a whole
  // still has 400 ms.
  std::vector<std::string> bytes;
  // These are 44 bytes without a closing blank line. At 100 ms each they would take 4.4 s to send,
  // longer than the 4 s allowed below, so a deadline that started anew with each byte would fail
  // the test.
  for (char ch : std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: yes")) bytes.emplace_back(1, ch);
  auto start = std::chrono::steady_clock::now();
  int fd = connect_to(server_->port());
  ASSERT_GE(fd, 0);
  std::string answer;
  for (const auto& b : bytes) {
    // A failed send means the server has already closed the connection.
    if (::send(fd, b.data(), 1, MSG_NOSIGNAL) != 1) break;
    pollfd answered{fd, POLLIN, 0};
    // The poll is both the pause between bytes and the check for an answer. Stopping at the first
    // sign of one matters, since bytes sent to a closed socket can provoke a reset that discards
    // the unread 408.
    if (::poll(&answered, 1, 100) > 0) break;  // the server has spoken
  }
  answer = read_all(fd);
  ::close(fd);
  EXPECT_EQ(status_of(answer), 408) << answer;
  // Ten times the deadline leaves room for a slow machine while still telling one deadline for the
  // head from one per receive.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// Fills the door with connections that send nothing and then expects an ordinary request to be
// served at once, at the expense of the idle ones.
TEST_F(MediaHeads, IdleConnectionsMakeRoomForARealRequest) {
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i)  // five times the cap of 8
    if (int fd = connect_to(server_->port()); fd >= 0) idle.push_back(fd);
  // Time for the server to take in the connections, yet well below the 400 ms head deadline, so
  // the real request comes while the idle ones still count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(exchange({good_request()}), 200);
  // The idle ones beyond the cap were closed, not kept.
  int closed = 0;
  // A recv of 0 is the server's orderly close; a connection still open runs into the 200 ms limit
  // and returns -1. With 40 opened and 8 allowed, at least 32 must have been closed.
  for (int fd : idle) {
    char b;
    timeval quick{0, 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quick, sizeof quick);
    if (::recv(fd, &b, 1, 0) == 0) ++closed;
    ::close(fd);
  }
  EXPECT_GE(closed, 40 - 8);
}

// Sends two requests in one write, so the bytes of the second are already received when the first
// head ends and must not be lost with it.
TEST_F(MediaHeads, AKeptAliveConnectionServesPipelinedRequests) {
  int fd = connect_to(server_->port());
  ASSERT_GE(fd, 0);
  auto target = server_->url_for(root_ / "clips/a.mp4").substr(server_->origin().size());
  // No Connection header: in HTTP/1.1 that keeps the connection open. The request appended to it
  // asks for the close that lets read_all return.
  auto keep = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, server_->port());
  auto both = keep + good_request();
  ASSERT_EQ(::send(fd, both.data(), both.size(), MSG_NOSIGNAL), static_cast<ssize_t>(both.size()));
  auto answer = read_all(fd);
  ::close(fd);
  EXPECT_EQ(status_of(answer), 200);
  // The search starts at 1 to pass over the first answer's status line at offset 0.
  auto second = answer.find("HTTP/1.1 200 OK", 1);
  ASSERT_NE(second, std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nclip")) << answer;
}

// Only a complete head has a length, and it includes the blank line: 14 characters plus CRLF CRLF
// make 18, however many bytes of a next request follow.
TEST(HeadFrame, WhereAHeadEnds) {
  using State = HeadFrame::State;
  struct Case {
    std::string received;
    State state;
    std::size_t length;
  };
  // A CR at the very end is incomplete because its LF may still come, while a CR followed by
  // another character is malformed. The last two rows sit on the limit: kMaxHead - 4 characters
  // plus 4 for the line ends just fit, and one more is too large although the blank line is there.
  const Case cases[] = {
      {"", State::Incomplete, 0},
      {"GET / HTTP/1.1\r", State::Incomplete, 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n", State::Incomplete, 0},
      {"GET / HTTP/1.1\r\n\r\n", State::Complete, 18},
      {"GET / HTTP/1.1\r\n\r\nGET /next", State::Complete, 18},
      {"GET / HTTP/1.1\n", State::Malformed, 0},
      {"GET / HTTP/1.1\rX", State::Malformed, 0},
      {std::string(kMaxHead + 1, 'a'), State::TooLarge, 0},
      {std::string(kMaxHead - 4, 'a') + "\r\n\r\n", State::Complete, kMaxHead},
      {std::string(kMaxHead - 3, 'a') + "\r\n\r\n", State::TooLarge, 0},
  };
  // The messages show 30 characters at most, since some rows hold more than a whole permitted
  // head.
  for (const auto& c : cases) {
    auto got = frame_head(c.received);
    EXPECT_EQ(got.state, c.state) << c.received.substr(0, 30);
    EXPECT_EQ(got.length, c.length) << c.received.substr(0, 30);
  }
}

// Header names match in any letter case and the spaces around a value are dropped. HTTP/1.0 closes
// by default, so keep_alive is true here because of the header alone.
TEST(ParseHead, KeepsWhatTheDoorNeeds) {
  auto r = parse_head("GET /t/x HTTP/1.0\r\nhost:  127.0.0.1:5 \r\nRANGE: bytes=1-\r\nConnection: Keep-Alive\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->target, "/t/x");
  EXPECT_EQ(r->host, "127.0.0.1:5");
  EXPECT_EQ(r->range, "bytes=1-");
  EXPECT_TRUE(r->keep_alive);
  // This text ends without the blank line and still parses. A Content-Length of 0 announces no
  // body and is accepted, unlike the 5 that the door answers with 400.
  auto closing = parse_head("HEAD / HTTP/1.1\r\nConnection: close\r\nContent-Length: 0\r\n");
  ASSERT_TRUE(closing);
  EXPECT_FALSE(closing->keep_alive);
}

// Checks that opening a path yields a descriptor only for regular files truly inside the granted
// folder, and that size, real path and content all describe that same file.
TEST(ScopeOpen, WhatIsServedIsWhatWasChecked) {
  auto root = stdfs::temp_directory_path() / fmt::format("pelko-open-{}", ::getpid());
  stdfs::remove_all(root);
  stdfs::create_directories(root / "clips/sub");
  stdfs::create_directories(root / "outside");
  std::ofstream(root / "clips/a.mp4") << "inside";
  std::ofstream(root / "outside/secret.mp4") << "secret";
  // Opening a pipe for reading normally blocks until a writer appears, and here none ever does.
  ASSERT_EQ(::mkfifo((root / "clips/pipe.mp4").c_str(), 0600), 0);
  stdfs::create_symlink(root / "outside/secret.mp4", root / "clips/link.mp4");
  stdfs::create_symlink(root / "clips/a.mp4", root / "clips/inner-link.mp4");
  // This link stands in the middle of a path, so "clips/out-dir/secret.mp4" ends in a regular file
  // and is refused for where it leads.
  stdfs::create_directory_symlink(root / "outside", root / "clips/out-dir");
  FolderScope scope;
  ASSERT_TRUE(scope.allow_directory(root / "clips", true));
  struct Case {
    const char* file;
    const char* content;  // nullptr: refused
  };
  const Case cases[] = {
      {"clips/a.mp4", "inside"},
      {"clips/pipe.mp4", nullptr},        // opened without blocking, then refused
      {"clips/link.mp4", nullptr},        // a final symlink is not followed
      {"clips/inner-link.mp4", nullptr},  // not even to a file inside
      {"clips/out-dir/secret.mp4", nullptr},
      {"clips/../outside/secret.mp4", nullptr},
      {"clips/sub", nullptr},
      {"clips/missing.mp4", nullptr},
      {"/dev/zero", nullptr},
  };
  for (const auto& c : cases) {
    stdfs::path file = c.file[0] == '/' ? stdfs::path(c.file) : root / c.file;
    auto opened = scope.open(file);
    ASSERT_EQ(opened.has_value(), c.content != nullptr) << c.file;
    if (!opened) continue;
    std::string got(64, '\0');
    // Reads from offset 0 and shrinks the 64-byte buffer to what was read, 6 bytes for "inside",
    // so the comparisons cover the exact content and size.
    got.resize(static_cast<std::size_t>(::pread(opened->fd(), got.data(), got.size(), 0)));
    EXPECT_EQ(got, c.content);
    // The temporary folder may itself lie behind a symlink, so the expected path is resolved too.
    EXPECT_EQ(opened->real_path(), stdfs::canonical(file));
    EXPECT_EQ(opened->size(), got.size());
  }
  // A grant dropped is dropped for both doors.
  scope.revoke_directory(root / "clips", true);
  EXPECT_FALSE(scope.open(root / "clips/a.mp4"));
  EXPECT_FALSE(scope.is_allowed(root / "clips/a.mp4"));
  stdfs::remove_all(root);
}

namespace {

// The stat file of this process's thread named `name`, opened (-1 when none).
int open_thread_stat(const std::string& name) {
  // Linux lists a process's threads here, each with its name in `comm`; getline drops the newline
  // that ends it. The caller owns the returned descriptor.
  for (const auto& task : stdfs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n == name) return ::open((task.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
  }
  return -1;
}

// Ticks of CPU used, read again from the open file (no new descriptor needed).
long thread_ticks(int stat_fd) {
  char buf[1024];
  ssize_t n = ::pread(stat_fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return -1;
  std::string text(buf, static_cast<std::size_t>(n));
  // The thread's name stands in parentheses and may hold spaces or parentheses itself, so counting
  // starts after the last ')' and the space behind it, at the third field. Skipping 11 fields
  // leads to the 14th and 15th, user and system time.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state … cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

}  // namespace

// Order matters: the statistics file and the client sockets are opened while descriptors are
// available, then the limit drops and the gaps are filled, so the server's accept has no number
// left to use.
TEST_F(MediaHeads, OutOfDescriptorsTheDoorWaitsAndThenServes) {
  // The clients' sockets exist before the limit falls; connecting needs no new descriptor.
  int loop_stat = -1;
  // Waits up to a second, 100 tries of 10 ms, as the thread may not have started or named itself
  // yet.
  for (int i = 0; i < 100 && loop_stat < 0; ++i) {  // the loop names itself once it runs
    loop_stat = open_thread_stat("asset:http");
    if (loop_stat < 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(loop_stat, 0);
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The iteration holds a descriptor of its own that may be counted here. It is closed afterwards,
  // and the fillers take its number.
  int highest = 0;
  for (const auto& fd : stdfs::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(fd.path().filename().string()));
  rlimit tight = saved;
  // The limit is one above the highest permitted number, so `highest` itself stays usable and
  // nothing beyond it.
  tight.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;  // every free number below the limit
  // dup takes the lowest free number each time and fails once none is left, which ends the loop.
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server_->port());
  // The kernel completes these connections in the listen queue, so connect succeeds although the
  // server cannot accept them yet.
  for (int fd : clients) EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  long before = thread_ticks(loop_stat);
  std::this_thread::sleep_for(1s);  // accept fails with EMFILE all along
  long spent = thread_ticks(loop_stat) - before;
  // The numbers are freed and the limit restored before the checks below, which need descriptors
  // again.
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // A spinning loop would use the whole second (100 ticks); backing off, almost none.
  EXPECT_LT(spent, 20) << "ticks of the event loop while out of descriptors";
  // The same four connections that waited in the queue must now be accepted and answered; none may
  // have been dropped.
  auto request = good_request();
  for (int fd : clients) {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    EXPECT_EQ(status_of(read_all(fd)), 200);
    ::close(fd);
  }
  ::close(loop_stat);
}
