#include "base/fs.h"
#include "base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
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
  // An empty folder, or one with "clip" holding "old"; gives the path of "clip".
  stdfs::path fresh_folder(bool existing) {
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    const auto clip = dir_ / "clip";
    if (existing) EXPECT_TRUE(fs::write_file_atomic(clip, "old"));
    return clip;
  }
  // Published as `clip`, or refused with `error`.
  static void expect_published(const std::expected<stdfs::path, std::string>& published, const stdfs::path& clip,
                               const std::string& error) {
    if (error.empty()) {
      ASSERT_TRUE(published) << published.error();
      EXPECT_EQ(*published, clip);
    } else {
      ASSERT_FALSE(published);
      EXPECT_EQ(published.error(), error);
    }
  }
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
    const auto clip = fresh_folder(c.existing);
    fs::PublishOptions options;
    options.replace = c.replace;
    expect_published(fs::publish_file(clip, c.fill, options), clip, c.error);
    EXPECT_EQ(fs::read_file(clip).value_or(""), c.content);
    EXPECT_EQ(names(), c.content.empty() ? std::vector<std::string>{} : std::vector<std::string>{"clip"});
  }
}

// A staged file waits, synced, under its temporary name: only its publishing puts it in
// place, under whatever name is given then; dropped or refused, it leaves nothing behind.
TEST_F(PublishFile, AStagedFileIsInPlaceOnlyOncePublished) {
  struct Case {
    const char* what;
    bool existing;                // "clip" is there before, holding "old"
    std::optional<bool> publish;  // with replace; none: dropped unpublished
    std::string error;
    std::vector<std::string> names;  // afterwards
    std::string content;             // of "clip" afterwards
  };
  const Case cases[] = {
      {"published", false, false, "", {"clip"}, "new"},
      {"dropped", false, std::nullopt, "", {}, ""},
      {"onto a taken name", true, false, "File exists (os error 17)", {"clip"}, "old"},
      {"onto a taken name, replaced", true, true, "", {"clip"}, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto clip = fresh_folder(c.existing);
    {
      // Staged under another name than it is published as: a clip's extras take the clip's final name.
      auto staged = fs::stage_bytes(dir_ / "draft", "new");
      ASSERT_TRUE(staged) << staged.error();
      ASSERT_EQ(names().size(), c.existing ? 2u : 1u);
      EXPECT_TRUE(names().back().starts_with("draft.tmp-")) << names().back();
      if (c.publish) {
        fs::PublishOptions options;
        options.replace = *c.publish;
        expect_published(staged->publish(clip, options), clip, c.error);
      }
    }
    EXPECT_EQ(fs::read_file(clip).value_or(""), c.content);
    EXPECT_EQ(names(), c.names);
  }
}

}  // namespace
}  // namespace pelko
