/*
 * Runs the update path against small servers on the loopback interface. A manifest names a
 * version, a package address and a signature; check_for_update() compares the version with the
 * running one, and download_update() fetches the package and keeps it if the signature verifies.
 * Tests create their own key pairs, so they control both the signer and the configured public key,
 * and sodium_init() in SetUp() has to run before that. The failing paths cover a foreign key,
 * altered bytes, a plain http address, an empty endpoint, a closed port and a server that stays
 * silent until a stop is requested.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "features/updater/updater.h"
#include "base/fs.h"

namespace {

// A loopback HTTP/1.0 server answering fixed paths.
class TinyServer {
 public:
  // The address is left at port 0, so the system picks a free port and getsockname() reads it
  // back. Listening starts before the thread does: once the constructor returns, url() is valid
  // and a client can already connect.
  explicit TinyServer(std::map<std::string, std::string> routes) : routes_(std::move(routes)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set first, then shutdown() makes a blocked accept() return with an error on Linux,
  // which ends serve(). join() waits for that before the members go away.
  ~TinyServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // A request may arrive in several pieces, so it is gathered up to the blank line that ends
      // the headers, or until the client closes or the read fails.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // The path is the text between the first two spaces. In "GET /pkg.deb HTTP/1.1" they stand
      // at 3 and 12, so substr(4, 8) gives "/pkg.deb".
      auto sp = req.find(' ');
      auto path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      auto it = routes_.find(path);
      std::string resp =
          it == routes_.end()
              ? std::string("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
              : "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) + "\r\n\r\n" + it->second;
      ::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }
  std::map<std::string, std::string> routes_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string b64(const unsigned char* data, std::size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  // The length from libsodium includes a terminating zero, which is dropped here: 64 signature
  // bytes need 89 characters with it and leave 88.
  out.resize(out.size() - 1);
  return out;
}

struct Keys {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // Fills both arrays with a new random pair, so two Keys objects do not accept each other's
  // signatures.
  Keys() { crypto_sign_keypair(pk, sk); }
  std::string sign(const std::string& data) const {
    unsigned char sig[crypto_sign_BYTES];
    // A detached signature holds no copy of the message. Its length is fixed, so the pointer that
    // would receive it may be null.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    return b64(sig, sizeof sig);
  }
};

// Joins the JSON as plain text without escaping, so the arguments must hold no quotes or
// backslashes; version numbers, loopback URLs and base64 meet that.
std::string manifest(const std::string& version, const std::string& url, const std::string& sig) {
  return R"({"version":")" + version + R"(","notes":"n","platforms":{"linux-x86_64":{"url":")" + url +
         R"(","signature":")" + sig + R"("}}})";
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Returns 0 on first use and 1 when the library is already initialised, as in the later tests
    // of one process; a negative value is a failure.
    ASSERT_GE(sodium_init(), 0);
    // The process id keeps parallel runs apart. The folder is removed but not created, so
    // download_update() has to make it.
    folder_ = std::filesystem::temp_directory_path() / ("pelko-update-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  pelko::updater::UpdateLibraries libraries_;
  std::filesystem::path folder_;
};

TEST(UpdaterVersions, ComparesNumerically) {
  using pelko::updater::version_is_newer;
  // Parts compare as numbers: 10 is above 9, although the text "10" sorts before "9".
  EXPECT_TRUE(version_is_newer("0.2.10", "0.2.9"));
  EXPECT_TRUE(version_is_newer("v1.0", "0.2.1"));
  EXPECT_FALSE(version_is_newer("0.2.1", "0.2.1"));
  // A missing part counts as zero, so these two are equal, and equal is not newer.
  EXPECT_FALSE(version_is_newer("0.2.1.0", "0.2.1"));
  EXPECT_FALSE(version_is_newer("0.2.0", "0.2.1"));
}

TEST_F(UpdaterTest, FindsANewerVersionAndKeepsOnlyAVerifiedPackage) {
  Keys ours, theirs;
  const std::string package = "!<arch>\npretend package bytes";
  // Two servers, because the manifests must contain the package's URL, whose port is known once
  // the first server runs.
  TinyServer server({{"/pkg.deb", package}});
  // Four manifests for one package: a newer version, the running version, a signature by a foreign
  // key, and a signature by the right key over the package plus one byte, which therefore does not
  // fit the bytes served.
  TinyServer manifests({
      {"/newer.json", manifest("0.3.0", server.url("/pkg.deb"), ours.sign(package))},
      {"/same.json", manifest("0.2.1", server.url("/pkg.deb"), ours.sign(package))},
      {"/other-key.json", manifest("0.3.0", server.url("/pkg.deb"), theirs.sign(package))},
      {"/tampered.json", manifest("0.3.0", server.url("/pkg.deb"), ours.sign(package + "x"))},
  });
  // The last field is true because these servers speak plain http; the next test sets it to false
  // and gets the refusal.
  pelko::updater::UpdaterConfig config{manifests.url("/newer.json"), b64(ours.pk, sizeof ours.pk), true};

  auto found = pelko::updater::check_for_update(config, "0.2.1");
  ASSERT_TRUE(found) << found.error();
  // Two layers: the outer result carries an error, the inner optional tells whether there is an
  // update. The same version gives success with an empty optional.
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.3.0");
  std::uint64_t last_progress = 0;
  auto path = pelko::updater::download_update(config, **found, folder_,
                                              [&](std::uint64_t got, std::uint64_t) { last_progress = got; });
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*pelko::fs::read_file(*path), package);
  EXPECT_EQ(last_progress, package.size());
  // Removed so that the is_empty() checks below speak of the refused downloads alone.
  std::filesystem::remove(*path);

  config.endpoint = manifests.url("/same.json");
  auto same = pelko::updater::check_for_update(config, "0.2.1");
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->has_value());

  for (const char* bad : {"/other-key.json", "/tampered.json"}) {
    config.endpoint = manifests.url(bad);
    auto info = pelko::updater::check_for_update(config, "0.2.1");
    // The check accepts both manifests; the refusal has to wait for download_update(), which has
    // the package bytes to verify.
    ASSERT_TRUE(info && info->has_value()) << bad;
    auto refused = pelko::updater::download_update(config, **info, folder_, nullptr);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "the update's signature does not match; it was discarded");
    EXPECT_TRUE(std::filesystem::is_empty(folder_)) << bad;  // nothing kept
  }
}

TEST_F(UpdaterTest, RefusesPlainHttpUnconfiguredAndUnreachableEndpoints) {
  Keys ours;
  pelko::updater::UpdaterConfig config{"http://example.com/latest.json", b64(ours.pk, sizeof ours.pk), false};
  auto r = pelko::updater::check_for_update(config, "0.2.1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refusing a non-https update address: http://example.com/latest.json");

  // An empty address is not https either, yet it gets its own message, so this case is decided
  // ahead of the scheme.
  config.endpoint.clear();
  EXPECT_EQ(pelko::updater::check_for_update(config, "0.2.1").error(), "updates are not configured in this build");

  // A port nothing listens on: a clear error, no hang.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding to port 0 and closing the socket again yields a port number that was free a moment
  // ago, where a connection is refused at once.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  config = {"http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/latest.json", b64(ours.pk, sizeof ours.pk),
            true};
  auto down = pelko::updater::check_for_update(config, "0.2.1");
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().find("could not download"), std::string::npos) << down.error();
}

// A server that takes the connection and never answers holds a check for the 30 s of
// the low-speed limit; a stop ends it at once, as the updater's owner does at exit.
TEST_F(UpdaterTest, AStopEndsACheckThatWaitsOnASilentServer) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake for a listening socket without an accept(), so the client
  // connects, sends its request and waits for an answer.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);  // connections wait in the backlog, unanswered
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Keys ours;
  pelko::updater::UpdaterConfig config{"http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/latest.json",
                                       b64(ours.pk, sizeof ours.pk), true};
  std::stop_source stop;
  // Carries the result out of the thread, so the test can wait with a time limit where a plain
  // join would block as long as the check does.
  std::promise<std::expected<std::optional<pelko::updater::UpdateInfo>, std::string>> result;
  auto checked = result.get_future();
  // Declared after the objects it captures by reference: its destructor joins the thread before
  // they are destroyed, also when an assertion leaves the test early.
  std::jthread check([&] { result.set_value(pelko::updater::check_for_update(config, "0.2.1", stop.get_token())); });
  EXPECT_EQ(checked.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "the server is silent";
  stop.request_stop();
  // 15 s is well below the 30 s of the low-speed limit, so a result in this time is owed to the
  // stop.
  ASSERT_EQ(checked.wait_for(std::chrono::seconds(15)), std::future_status::ready) << "the stop was not seen";
  auto r = checked.get();
  ASSERT_FALSE(r);
  // A stopped check reports the same kind of error as a failed connection.
  EXPECT_NE(r.error().find("could not download"), std::string::npos) << r.error();
  ::close(fd);
}

}  // namespace
