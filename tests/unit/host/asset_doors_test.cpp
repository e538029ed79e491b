// The asset protocol's two doors (the image scheme's URI and the loopback media
// origin) must agree on one scope; the media door adds its token and Host checks.
#include <gtest/gtest.h>

#include "host/asset_paths.h"
#include "host/asset_scope.h"
#include "host/media_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

using namespace pelko::host;
namespace stdfs = std::filesystem;

namespace {

// status stays 0 when the connection fails or the reply has no complete header. The tests expect
// no such status, so either failure shows up as a mismatch.
struct HttpAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

// One request on a fresh connection, read to the end (Connection: close).
HttpAnswer http_get(std::uint16_t port, const std::string& target, const std::string& host,
                    const std::string& extra_headers = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  HttpAnswer answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return answer;
  }
  // extra_headers stands directly before the Connection line, so a header passed in must bring its
  // own CRLF. The host is inserted as given, which lets a test send a wrong or an empty one.
  auto request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}Connection: close\r\n\r\n", target, host, extra_headers);
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  auto split = all.find("\r\n\r\n");
  if (split == std::string::npos) return answer;
  answer.head = all.substr(0, split);
  answer.body = all.substr(split + 4);
  // "HTTP/1.1 " takes nine characters, so the three from position 9 are the status: "HTTP/1.1 206
  // ..." gives 206.
  answer.status = std::stoi(answer.head.substr(9, 3));
  return answer;
}

// Cuts the origin off the URL, because a request line carries just the path, here the token and
// the encoded file name with their leading slash.
std::string target_for(const MediaServer& server, const stdfs::path& file) {
  return server.url_for(file).substr(server.origin().size());
}

class AssetDoors : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = stdfs::temp_directory_path() / fmt::format("pelko-asset-{}", ::getpid());
    stdfs::remove_all(root_);
    // clips2 begins with the same text as clips but is not granted, so a check by plain string
    // prefix would wrongly let it through.
    for (auto d : {"clips/sub", "clips2", "music/sub", "outside"}) stdfs::create_directories(root_ / d);
    for (auto f : {"clips/a.mp4", "clips/sub/deep.jpg", "clips2/x.mp4", "music/song.mp3", "music/sub/other.mp3",
                   "outside/secret.txt", "clips/name with spaces é.mp4"})
      std::ofstream(root_ / f) << "data of " << f;
    // Both links lie inside granted folders and point outside them, so they have to be judged by
    // their target.
    stdfs::create_symlink(root_ / "outside/secret.txt", root_ / "clips/link-out.txt");
    stdfs::create_symlink(root_ / "outside/secret.txt", root_ / "music/link-out.mp3");
    ASSERT_TRUE(scope_.allow_directory(root_ / "clips", true));
    // Granted through a path with a symlink in it: stored canonical.
    stdfs::create_directory_symlink(root_ / "music", root_ / "music-link");
    // Not recursive: music/song.mp3 is in scope and music/sub/other.mp3 is not.
    ASSERT_TRUE(scope_.allow_directory(root_ / "music-link", false));
    auto server = MediaServer::start(scope_);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }
  void TearDown() override {
    // The server goes before the folder it serves. Because server_ is declared after scope_, it is
    // also gone before the scope it was started with.
    server_.reset();
    stdfs::remove_all(root_);
  }
  std::string host() const { return fmt::format("127.0.0.1:{}", server_->port()); }

  stdfs::path root_;
  FolderScope scope_;
  std::unique_ptr<MediaServer> server_;
};

}  // namespace

TEST_F(AssetDoors, BothDoorsServeTheSameScope) {
  struct Case {
    std::string file;  // relative to root_, may hold ".."
    bool allowed;
  };
  // The paths with ".." begin inside clips and end outside it. A missing file and the granted
  // folder itself are refused too, although both lie within the scope.
  const Case cases[] = {
      {"clips/a.mp4", true},
      {"clips/sub/deep.jpg", true},
      {"clips/name with spaces é.mp4", true},
      {"clips/../outside/secret.txt", false},
      {"clips/sub/../../outside/secret.txt", false},
      {"clips/link-out.txt", false},
      {"clips2/x.mp4", false},
      {"music/song.mp3", true},
      {"music-link/song.mp3", true},
      {"music/sub/other.mp3", false},
      {"music/link-out.mp3", false},
      {"outside/secret.txt", false},
      {"clips/missing.mp4", false},
      {"clips", false},
  };
  for (const auto& c : cases) {
    auto file = root_ / c.file;
    // Decoding must succeed for the forbidden files as well, since they are absolute paths;
    // refusing them is left to the scope.
    auto via_scheme = asset_uri_path(std::string(kAssetPrefix) + percent_encode(file.string()));
    ASSERT_TRUE(via_scheme) << c.file;
    EXPECT_EQ(scope_.is_allowed(*via_scheme), c.allowed) << "image scheme: " << c.file;

    auto answer = http_get(server_->port(), target_for(*server_, file), host());
    // A missing file gets 403 rather than 404, the same answer as a file out of scope.
    EXPECT_EQ(answer.status, c.allowed ? 200 : 403) << "media door: " << c.file;
    if (c.allowed) {
      // The fixture wrote into each file its own path below root_. canonical() turns
      // music-link/song.mp3 into music/song.mp3, the name the data was written under; this needs
      // root_ itself to be free of symlinks.
      EXPECT_EQ(answer.body, "data of " + stdfs::canonical(file).lexically_relative(root_).string());
    }
  }
}

TEST_F(AssetDoors, MediaDoorWantsTokenAndItsOwnHost) {
  auto file = root_ / "clips/a.mp4";
  auto encoded = percent_encode(file.string());
  // As long as the real token, so a check of the length alone would not refuse it.
  std::string wrong_token(server_->token().size(), '0');
  struct Case {
    std::string target;
    std::string host;
    int status;
  };
  // After one good request come a missing token, a wrong one, a token without the slash behind it,
  // two other host names with the right port, an empty Host, a relative path and a path with an
  // encoded zero byte. Even localhost is refused, since the Host must be the literal address.
  const Case cases[] = {
      {target_for(*server_, file), host(), 200},
      {"/" + encoded, host(), 403},
      {"/" + wrong_token + "/" + encoded, host(), 403},
      {"/" + server_->token() + encoded, host(), 403},
      {target_for(*server_, file), fmt::format("evil.example:{}", server_->port()), 403},
      {target_for(*server_, file), fmt::format("localhost:{}", server_->port()), 403},
      {target_for(*server_, file), "", 403},
      {"/" + server_->token() + "/relative%2Fa.mp4", host(), 403},
      {"/" + server_->token() + "/%2Ftmp%00x", host(), 403},
  };
  for (const auto& c : cases)
    EXPECT_EQ(http_get(server_->port(), c.target, c.host).status, c.status) << c.target << " @ " << c.host;
}

TEST_F(AssetDoors, RangeRequestIsServedByteForByte) {
  std::string data(200'000, '\0');
  // The fixed seed gives the same bytes in each run, and random content makes a shift by a single
  // byte show up.
  std::mt19937 rng(7);
  for (auto& ch : data) ch = static_cast<char>(rng());
  auto file = root_ / "clips/big.mp4";
  std::ofstream(file, std::ios::binary) << data;

  // Both ends are inclusive: 131081 - 65530 + 1 = 65552 bytes. The range crosses the offsets 65536
  // and 131072, so a copy in blocks of 64 KiB would have to join its pieces correctly.
  auto answer = http_get(server_->port(), target_for(*server_, file), host(), "Range: bytes=65530-131081\r\n");
  ASSERT_EQ(answer.status, 206) << answer.head;
  EXPECT_NE(answer.head.find("Content-Range: bytes 65530-131081/200000"), std::string::npos) << answer.head;
  EXPECT_NE(answer.head.find("Content-Type: video/mp4"), std::string::npos) << answer.head;
  EXPECT_NE(answer.head.find("Accept-Ranges: bytes"), std::string::npos) << answer.head;
  ASSERT_EQ(answer.body.size(), 65552u);
  // Compared inside EXPECT_TRUE so that a failure does not print 64 KiB of binary data.
  EXPECT_TRUE(answer.body == data.substr(65530, 65552));

  // The last byte has the offset 199999, so a start at 200000 leaves nothing to serve, and the
  // answer names the file's size instead.
  auto beyond = http_get(server_->port(), target_for(*server_, file), host(), "Range: bytes=200000-\r\n");
  EXPECT_EQ(beyond.status, 416);
  EXPECT_NE(beyond.head.find("Content-Range: bytes */200000"), std::string::npos) << beyond.head;
}

TEST(ParseRange, FormsOfOneRange) {
  struct Case {
    const char* header;
    std::uint64_t size;
    RangeAnswer expected;
  };
  // Of 100 bytes, "10-" means 10 to 99, "90-500" is cut to 99, and "-10" means the last ten, 90 to
  // 99. A start at the size, a suffix of zero and an empty file are unsatisfiable. Reversed,
  // multiple or malformed ranges and other units count as no range, which gives the whole file.
  const Case cases[] = {
      {"", 100, WholeFile{}},
      {"bytes=0-0", 100, ByteRange{0, 0}},
      {"bytes=10-", 100, ByteRange{10, 99}},
      {"bytes=90-500", 100, ByteRange{90, 99}},
      {"bytes=-10", 100, ByteRange{90, 99}},
      {"bytes=-500", 100, ByteRange{0, 99}},
      {"bytes=100-", 100, Unsatisfiable{}},
      {"bytes=-0", 100, Unsatisfiable{}},
      {"bytes=0-", 0, Unsatisfiable{}},
      {"bytes=5-2", 100, WholeFile{}},
      {"bytes=0-1,5-6", 100, WholeFile{}},
      {"bytes=x-", 100, WholeFile{}},
      {"items=0-1", 100, WholeFile{}},
  };
  for (const auto& c : cases) {
    auto got = parse_range(c.header, c.size);
    // Compares which alternative the variant holds; it must be an ASSERT, as std::get on the
    // expected value below would throw if they differed.
    ASSERT_EQ(got.index(), c.expected.index()) << c.header;
    if (auto* r = std::get_if<ByteRange>(&got)) {
      EXPECT_EQ(r->first, std::get<ByteRange>(c.expected).first) << c.header;
      EXPECT_EQ(r->last, std::get<ByteRange>(c.expected).last) << c.header;
    }
  }
}

TEST(AssetPaths, DecodingRefusesWhatIsNotOneAbsolutePath) {
  // The query and the fragment are dropped, and %2F becomes a path separator.
  EXPECT_EQ(decode_asset_path("%2Fa%20b%2Fc.mp4?t=1#x"), stdfs::path("/a b/c.mp4"));
  EXPECT_EQ(decode_asset_path(percent_encode("/x/é'().mp4")), stdfs::path("/x/é'().mp4"));
  // In order: a relative path, an encoded zero byte, an escape cut short, an escape that is not
  // hexadecimal, and no text.
  for (const char* bad : {"a%2Fb", "%2Fa%00b", "%2Fa%2", "%2Fa%zz", ""}) EXPECT_FALSE(decode_asset_path(bad)) << bad;
  // A well encoded absolute path is not enough; the part of the URI before it has to match too.
  EXPECT_FALSE(asset_uri_path("pelko-asset://elsewhere/%2Fa"));
}
