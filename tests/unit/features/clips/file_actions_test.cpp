/*
 * Tests the clip file commands: which paths count as inside the save location, what a deletion
 * takes along, and what reaches the desktop's opener. Path checks are called directly first; the
 * commands then go by name through an rpc table, and their reply bodies are compared with exact
 * texts. Real files, folders and symbolic links are used, because the outcome depends on where a
 * path leads and not just on its spelling. The opener is replaced by a script on PATH whose
 * recorded calls are collected by polling.
 */
#include "features/clips/clip_path.h"
#include "rpc/clips.h"
#include "support.h"

#include "fakes/invoke.h"

#include <sys/stat.h>

namespace pelko::clips {
namespace {

using namespace testing;

TEST(PathWithin, ComparesWholeNames) {
  EXPECT_TRUE(path_within("/v/clips", "/v/clips"));
  EXPECT_TRUE(path_within("/v/clips/a/b.mp4", "/v/clips"));
  EXPECT_TRUE(path_within("/v/clips/a.mp4", "/v/clips/"));
  // A plain string prefix test would accept this one: "/v/clips" begins "/v/clips2", but the
  // folder names differ.
  EXPECT_FALSE(path_within("/v/clips2/a.mp4", "/v/clips"));
  EXPECT_FALSE(path_within("/v", "/v/clips"));
  EXPECT_FALSE(path_within("/w/clips/a.mp4", "/v/clips"));
}

TEST(ClipPathGuard, Table) {
  const fsys::path root = clip_root();
  const fsys::path sub = clip_subdir("guard");
  const fsys::path outside = make_temp_dir("outside");
  // Built by appending to the root's text, so it shares the whole root as a string prefix while
  // being a separate folder.
  const fsys::path sibling = root.string() + "2";
  fsys::create_directories(sibling);
  write_file(sub / "in.mp4", "x");
  write_file(outside / "out.mp4", "x");
  write_file(sibling / "s.mp4", "x");
  // Both links sit inside the clip folder, so the difference in outcome can come just from where
  // they point.
  fsys::create_symlink(outside / "out.mp4", sub / "link-out.mp4");
  fsys::create_symlink(sub / "in.mp4", sub / "link-in.mp4");

  const std::string kOutside = "that file is outside the save location";
  // A path that does not resolve gets this text even when it lies elsewhere, so "outside" is
  // reported for paths that exist. The climb through ".." in the table ends at an existing
  // ancestor folder and is therefore "outside".
  const std::string kMissing = "no such clip: No such file or directory (os error 2)";
  struct Case {
    const char* name;
    std::string path;
    std::string expected;  // the canonical path, or the refusal
    bool ok;
  } cases[] = {
      {"inside", (sub / "in.mp4").string(), (sub / "in.mp4").string(), true},
      {"the folder itself", root.string(), root.string(), true},
      {"the folder with a slash", root.string() + "/", root.string(), true},
      {"back inside through ..", (sub / ".." / "guard" / "in.mp4").string(), (sub / "in.mp4").string(), true},
      {"link to a file inside", (sub / "link-in.mp4").string(), (sub / "in.mp4").string(), true},
      {"doubled slashes", root.string() + "//guard///in.mp4", (sub / "in.mp4").string(), true},
      {"out through ..", (root / ".." / ".." / "..").string(), kOutside, false},
      {"link out", (sub / "link-out.mp4").string(), kOutside, false},
      {"sibling folder clips2", (sibling / "s.mp4").string(), kOutside, false},
      {"elsewhere", (outside / "out.mp4").string(), kOutside, false},
      {"missing inside", (sub / "gone.mp4").string(), kMissing, false},
      {"missing elsewhere", "/nonexistent/x.mp4", kMissing, false},
      {"empty", "", kMissing, false},
  };
  for (const auto& c : cases) {
    // Success returns the resolved path, not the one passed in: "guard/../guard/in.mp4" and the
    // inner link both come back as guard/in.mp4.
    auto r = check_clip_path(clip_settings(), c.path);
    ASSERT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? r->string() : r.error());
    EXPECT_EQ(c.ok ? r->string() : r.error(), c.expected) << c.name;
  }
  fsys::remove_all(outside);
  fsys::remove_all(sibling);
}

class DeleteClip : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = clip_subdir("delete"); }
  // Goes through the command table instead of calling a function, so argument decoding and the
  // reply format are tested too.
  fakes::CapturedReply del(const fsys::path& p) { return fakes::call(table_, "delete_clip", {{"path", p.string()}}); }
  // Must stay declared before table_, which is bound to a member of this object; members are
  // initialised in declaration order.
  ClipCommands commands_;
  rpc::CommandTable& table_ = commands_.table;
  fsys::path dir_;
};

TEST_F(DeleteClip, RemovesTheClipAndItsSiblings) {
  // The a group shows which siblings go: .json and .jpg do, .txt does not. The note group shows
  // that the file named in the request may have another extension and still takes its siblings
  // along.
  for (const char* n : {"a.mp4", "a.json", "a.jpg", "a.txt", "b.mp4", "note.txt", "note.json", "note.jpg"})
    write_file(dir_ / n, "x");
  auto r = del(dir_ / "a.mp4");
  ASSERT_TRUE(r.ok()) << r.body();
  EXPECT_EQ(r.body(), "null");
  EXPECT_FALSE(fsys::exists(dir_ / "a.mp4"));
  EXPECT_FALSE(fsys::exists(dir_ / "a.json"));
  EXPECT_FALSE(fsys::exists(dir_ / "a.jpg"));
  EXPECT_TRUE(fsys::exists(dir_ / "a.txt"));
  EXPECT_TRUE(del(dir_ / "b.mp4").ok()) << "no siblings is fine";
  EXPECT_TRUE(del(dir_ / "note.txt").ok()) << "the extension is not examined";
  EXPECT_FALSE(fsys::exists(dir_ / "note.json"));
}

TEST_F(DeleteClip, Refusals) {
  auto outside = make_temp_dir("del-out");
  write_file(outside / "keep.mp4", "x");
  write_file(outside / "keep.json", "x");
  fsys::create_directory(dir_ / "folder.mp4");
  write_file(dir_ / "folder.json", "x");

  auto r = del(outside / "keep.mp4");
  EXPECT_EQ(r.body(), "that file is outside the save location");
  // Reaches the same outside file by climbing out of the clip folder. The path has to resolve to
  // an existing file, or the reply would be "no such clip" instead.
  r = del(dir_ / ".." / ".." / ".." / ".." / outside.filename() / "keep.mp4");
  EXPECT_EQ(r.body(), "that file is outside the save location");
  EXPECT_TRUE(fsys::exists(outside / "keep.mp4") && fsys::exists(outside / "keep.json"));

  r = del(dir_ / "missing.mp4");
  EXPECT_EQ(r.body(), "no such clip: No such file or directory (os error 2)");

  // The root passes the path check, as the table above shows, so this refusal comes from the
  // deletion step, which does not remove directories.
  r = del(clip_root());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.body(), "could not delete the clip: Is a directory (os error 21)");
  r = del(dir_ / "folder.mp4");
  EXPECT_EQ(r.body(), "could not delete the clip: Is a directory (os error 21)");
  // Siblings may go just after the clip itself was removed; the other order would lose folder.json
  // although the deletion failed.
  EXPECT_TRUE(fsys::exists(dir_ / "folder.json")) << "siblings stay when the clip stays";

  // A wrong type and a missing key have separate texts, and both name the command and the
  // argument.
  r = fakes::call(table_, "delete_clip", {{"path", 5}});
  EXPECT_EQ(r.body(), "invalid args `path` for command `delete_clip`: invalid type: integer `5`, expected a string");
  r = fakes::call(table_, "delete_clip", json::Json::object());
  EXPECT_EQ(r.body(), "invalid args `path` for command `delete_clip`: command delete_clip missing required key path");
  fsys::remove_all(outside);
}

// A link that stays inside the folder goes itself, never what it points to; one that
// leads out of it, or nowhere, is refused like any path outside. A sibling goes only
// when it is a regular file, so a ".json" link to a file elsewhere leaves that file alone.
TEST_F(DeleteClip, ALinkInsideGoesItselfALinkOutIsRefused) {
  const auto outside = make_temp_dir("del-link");
  for (const char* n : {"target.mp4", "target.json", "target.jpg", "plain.mp4", "plain.jpg"}) write_file(dir_ / n, "x");
  for (const char* n : {"far.mp4", "far.json", "far.jpg"}) write_file(outside / n, "x");
  fsys::create_symlink(dir_ / "target.mp4", dir_ / "near.mp4");
  // This sibling is a link, not a regular file, so it survives the deletion of near.mp4 even
  // though its target is in the same folder.
  fsys::create_symlink(dir_ / "target.json", dir_ / "near.json");
  fsys::create_symlink(outside / "far.mp4", dir_ / "far.mp4");
  fsys::create_symlink(outside / "far.json", dir_ / "plain.json");
  fsys::create_symlink(dir_ / "nowhere.mp4", dir_ / "dangling.mp4");
  fsys::create_directories(dir_ / "sub");
  // A relative link is resolved from the folder that holds it, so the target is computed from sub
  // and not from dir_.
  fsys::create_symlink(fsys::relative(outside / "far.mp4", dir_ / "sub"), dir_ / "sub" / "relative.mp4");
  struct Case {
    fsys::path deleted;
    std::string reply;  // empty: deleted
    std::vector<fsys::path> gone, kept;
  } cases[] = {
      {dir_ / "near.mp4",
       "",
       {dir_ / "near.mp4"},
       {dir_ / "near.json", dir_ / "target.mp4", dir_ / "target.json", dir_ / "target.jpg"}},
      {dir_ / "far.mp4",
       "that file is outside the save location",
       {},
       {dir_ / "far.mp4", outside / "far.mp4", outside / "far.json", outside / "far.jpg"}},
      {dir_ / "sub" / "relative.mp4",
       "that file is outside the save location",
       {},
       {dir_ / "sub" / "relative.mp4", outside / "far.mp4"}},
      {dir_ / "plain.mp4", "", {dir_ / "plain.mp4", dir_ / "plain.jpg"}, {dir_ / "plain.json", outside / "far.json"}},
      {dir_ / "dangling.mp4", "no such clip: No such file or directory (os error 2)", {}, {dir_ / "dangling.mp4"}},
  };
  for (const auto& c : cases) {
    auto r = del(c.deleted);
    if (c.reply.empty())
      ASSERT_TRUE(r.ok()) << c.deleted << ": " << r.body();
    else
      EXPECT_EQ(r.body(), c.reply) << c.deleted;
    // Both checks are needed because exists() follows links: a dangling link does not "exist" but
    // is still a name in the folder. A path counts as gone when neither check finds it.
    for (const auto& p : c.gone) EXPECT_FALSE(fsys::is_symlink(p) || fsys::exists(p)) << c.deleted << ": " << p;
    for (const auto& p : c.kept) EXPECT_TRUE(fsys::is_symlink(p) || fsys::exists(p)) << c.deleted << ": " << p;
  }
  // A link elsewhere is no name in the clip folder, wherever it points.
  fsys::create_symlink(dir_ / "target.mp4", outside / "into.mp4");
  // The link's target is inside the clip folder, so following the link alone would accept it; the
  // place of the link itself has to count as well.
  EXPECT_EQ(del(outside / "into.mp4").body(), "that file is outside the save location");
  EXPECT_TRUE(fsys::exists(dir_ / "target.mp4") && fsys::is_symlink(outside / "into.mp4"));
  fsys::remove_all(outside);
}

// A fake xdg-open on the PATH that writes its arguments, NUL-separated, to a file
// of its own in the record folder.
class FakeOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = clip_subdir("open");
    bin_ = make_temp_dir("bin");
    record_ = make_temp_dir("record");
    // Each call writes to a .tmp name and is then renamed, so a reader that skips .tmp files
    // cannot pick up a half-written record. The shell's process id keeps calls apart, and NUL
    // separators keep an argument with a newline in one piece.
    write_file(bin_ / "xdg-open", "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"" + record_.string() +
                                      "/call.$$.tmp\"\n"
                                      "mv \"" +
                                      record_.string() + "/call.$$.tmp\" \"" + record_.string() + "/call.$$\"\n");
    fsys::permissions(bin_ / "xdg-open", fsys::perms::owner_all);
    // Kept for TearDown, since PATH belongs to the whole process and later tests would otherwise
    // search a deleted folder first.
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fsys::remove_all(bin_);
    fsys::remove_all(record_);
  }
  // The arguments of the next recorded call.
  std::vector<std::string> next_call() {
    fsys::path found;
    // The opener runs as a separate process, so its record may appear after the reply. Directory
    // order is unspecified, so tests should collect each call before causing the next.
    bool seen = eventually([&] {
      for (const auto& e : fsys::directory_iterator(record_))
        if (e.path().extension() != ".tmp") return found = e.path(), true;
      return false;
    });
    // A marker instead of an empty list keeps "nothing was run" apart from "run without arguments"
    // in a failed comparison.
    if (!seen) return {"<no call>"};
    std::string bytes = read_whole(found);
    // Removing the record makes the next call of this helper wait for a new one.
    fsys::remove(found);
    std::vector<std::string> args;
    // Each NUL ends one argument: "a\0b\0" gives "a" from index 0 and "b" from index 2. Bytes
    // after the last NUL are dropped.
    for (std::size_t start = 0, nul; (nul = bytes.find('\0', start)) != std::string::npos; start = nul + 1)
      args.push_back(bytes.substr(start, nul - start));
    return args;
  }
  ClipCommands commands_;
  rpc::CommandTable& table_ = commands_.table;
  fsys::path dir_, bin_, record_;
  std::string old_path_;
};

TEST_F(FakeOpener, AwkwardNamesReachTheOpenerAsOneArgument) {
  // Blanks, quotes, shell operators, command substitutions and a newline would each be split or
  // acted on if the path passed through a shell unquoted. The leading dash arrives behind the
  // folder's path, so the argument does not start with it.
  const std::string names[] = {"two words.mp4",      "quote's \"here\".mp4", "semi;colon.mp4", "amp & more.mp4",
                               "$(touch pwned).mp4", "`touch pwned`.mp4",    "new\nline.mp4",  "-starts-with-dash.mp4"};
  for (const auto& name : names) {
    write_file(dir_ / name, "x");
    auto r = fakes::call(table_, "open_clip", {{"path", (dir_ / name).string()}});
    ASSERT_TRUE(r.ok()) << name << ": " << r.body();
    EXPECT_EQ(next_call(), std::vector<std::string>{(dir_ / name).string()}) << name;
  }
  // A substitution that did run would leave this file in the working directory or, as checked
  // next, in the clip folder.
  EXPECT_FALSE(fsys::exists("pwned"));
  EXPECT_FALSE(fsys::exists(dir_ / "pwned"));
  // Polled because an opener may end and be collected after its command has replied.
  EXPECT_TRUE(eventually([] { return zombie_children().empty(); })) << "every opener is reaped";
}

TEST_F(FakeOpener, RevealFallsBackToTheFolderAndTheFolderOpens) {
  write_file(dir_ / "r.mp4", "x");
  auto r = fakes::call(table_, "reveal_clip", {{"path", (dir_ / "r.mp4").string()}});
  ASSERT_TRUE(r.ok()) << r.body();
  // The recorded argument is the clip's folder, not the clip: revealing opens the place where the
  // file is.
  EXPECT_EQ(next_call(), std::vector<std::string>{dir_.string()});

  r = fakes::call(table_, "open_clip_directory");
  ASSERT_TRUE(r.ok()) << r.body();
  EXPECT_EQ(next_call(), std::vector<std::string>{clip_root().string()});

  // Both path refusals apply here too, so the fallback to the folder does not hide a clip that is
  // gone.
  r = fakes::call(table_, "reveal_clip", {{"path", (dir_ / "gone.mp4").string()}});
  EXPECT_EQ(r.body(), "no such clip: No such file or directory (os error 2)");
  r = fakes::call(table_, "open_clip", {{"path", "/etc/passwd"}});
  EXPECT_EQ(r.body(), "that file is outside the save location");
}

TEST_F(FakeOpener, NoOpenerGivesTheActionsTexts) {
  write_file(dir_ / "n.mp4", "x");
  ::setenv("PATH", bin_.string().c_str(), 1);
  // PATH was just narrowed to this one folder, so removing the script leaves no opener to find,
  // not even one installed on the system.
  fsys::remove(bin_ / "xdg-open");
  auto r = fakes::call(table_, "open_clip", {{"path", (dir_ / "n.mp4").string()}});
  // The clip exists, so the "No such file" part is about the opener; the text in front tells it
  // from a missing clip.
  EXPECT_EQ(r.body(), "could not open the clip: No such file or directory (os error 2)");
  r = fakes::call(table_, "reveal_clip", {{"path", (dir_ / "n.mp4").string()}});
  EXPECT_EQ(r.body(), "could not open Explorer: No such file or directory (os error 2)");
  r = fakes::call(table_, "open_clip_directory");
  EXPECT_EQ(r.body(), "could not open Explorer: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pelko::clips
