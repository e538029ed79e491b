#include "base/fs.h"
#include "base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace pelko {
namespace {

namespace stdfs = std::filesystem;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhereverItsOwnershipGoes) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): moved-from holds nothing
    EXPECT_EQ(second.get(), raw);
    UniqueFd third;
    third = std::move(second);
    EXPECT_EQ(third.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  // Assigning over a held descriptor closes that one; release gives it up unclosed.
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd held(a);
  held = UniqueFd(b);
  EXPECT_FALSE(is_open(a));
  EXPECT_EQ(held.release(), b);
  EXPECT_FALSE(held);
  EXPECT_TRUE(is_open(b));
  UniqueFd closing(b);
  EXPECT_EQ(closing.close(), 0);
  EXPECT_FALSE(is_open(b));
  EXPECT_EQ(closing.close(), 0);  // nothing held any more
}

class PublishFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / ("pelko-publish-file-" + std::to_string(::getpid()));
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  stdfs::path dir_;
};

fs::FileFill writes(std::string text) {
  return [text](int fd) { return fs::write_all(fd, text); };
}

// Whatever happens, the folder ends with the files it should have and no temporary.
TEST_F(PublishFile, PublishesRefusesATakenNameAndLeavesNoTemporary) {
  struct Case {
    const char* what;
    bool existing;  // "clip" is there before
    bool replace;
    fs::FileFill fill;
    std::string error;    // empty: published
    std::string content;  // of "clip" afterwards
  };
  const Case cases[] = {
      {"a free name", false, false, writes("new"), "", "new"},
      {"a taken name", true, false, writes("new"), "File exists (os error 17)", "old"},
      {"a taken name, replaced", true, true, writes("new"), "", "new"},
      {"a failing fill", false, false, [](int) -> std::expected<void, std::string> { return std::unexpected("boom"); },
       "boom", ""},
      {"a failing fill over a file", true, true,
       [](int fd) -> std::expected<void, std::string> {
         (void)fs::write_all(fd, "half");
         return std::unexpected("boom");
       },
       "boom", "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    const auto clip = dir_ / "clip";
    if (c.existing) {
      ASSERT_TRUE(fs::write_file_atomic(clip, "old"));
    }
    fs::PublishOptions options;
    options.replace = c.replace;
    auto published = fs::publish_file(clip, c.fill, options);
    if (c.error.empty()) {
      ASSERT_TRUE(published) << published.error();
      EXPECT_EQ(*published, clip);
    } else {
      ASSERT_FALSE(published);
      EXPECT_EQ(published.error(), c.error);
    }
    EXPECT_EQ(fs::read_file(clip).value_or(""), c.content);
    EXPECT_EQ(names(), c.content.empty() ? std::vector<std::string>{} : std::vector<std::string>{"clip"});
  }
}

}  // namespace
}  // namespace pelko
