/*
 * Checks two halves of a rule that ties C++ namespaces to folders: whether a namespace suits a
 * file's path, and which named namespace blocks a source text opens. Both work on plain strings,
 * so the paths need not exist.
 */
#include <gtest/gtest.h>

#include "layers/namespace_rule.h"

namespace {

using pelko::layers::declared_namespaces;
using pelko::layers::namespace_fits_path;

TEST(NamespaceRule, PartsAreFoldersOfThePath) {
  struct Case {
    const char* ns;
    const char* path;
    bool fits;
  };
  // Parts after "pelko" must appear among the folders in order, but folders may be skipped:
  // "pelko::media::detail" fits engine/media/libav, where `detail` is allowed because `media`
  // matched before it.
  const Case cases[] = {
      {"pelko::capture", "engine/capture/targets.h", true},
      {"pelko::capture::x11", "engine/capture/x11/x11.h", true},
      {"pelko::capture", "engine/capture/x11/capture_x11.cpp", true},
      {"pelko::engine", "engine/frame.h", true},
      {"pelko::media::detail", "engine/media/libav/picture.cpp", true},
      {"pelko::rpc", "rpc/clips.cpp", true},
      {"pelko", "base/version.h", true},
      {"pelko::x11::capture", "engine/capture/x11/x11.h", false},  // out of the path's order
      {"pelko::clips", "rpc/clips.cpp", false},                    // a file, not a folder
      {"pelko::host", "features/updater/updater.h", false},
      {"pelko::encoders", "engine/media/encoder_list.h", false},
      {"pelko::detail", "engine/media/libav/picture.cpp", false},  // detail only inside a proper one
      {"other", "engine/frame.h", false},
      // base: its own folder's name, or the file's name
      {"pelko::base", "base/invocation.h", true},
      {"pelko::json", "base/json.h", true},
      {"pelko::json", "base/json_read.h", true},
      {"pelko::child_process", "base/posix/child_process_posix.cpp", true},
      {"pelko::js", "base/json_read.h", false},   // only up to an underscore
      {"pelko::host", "base/host_api.h", false},  // a floor's name
      {"pelko::command", "base/invocation.h", false},
      {"pelko::json", "features/settings/json_text.h", false},  // file names count in base only
  };
  for (const auto& c : cases) EXPECT_EQ(namespace_fits_path(c.ns, c.path), c.fits) << c.ns << " in " << c.path;
}

TEST(NamespaceRule, ReadsNamedBlocksNestedAndSkipsWhatIsNoBlock) {
  // Comments, string literals, macros, aliases and using-directives must not count as blocks, and
  // the unnamed namespace is not reported.
  const auto found = declared_namespaces(R"src(
// namespace pelko::comment {
#define X "namespace pelko::macro {"
namespace fs = std::filesystem;
using namespace pelko::capture;
namespace pelko::editor {
class ExportJob;
struct Segment;
}
namespace pelko::media {
const char* text = "namespace pelko::literal { }";
namespace {
int hidden;
}
namespace detail {
void helper();
}
class Kept;
}  // namespace pelko::media
)src");
  // Results come in opening order, and a nested block carries its full name.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].name, "pelko::editor");
  EXPECT_TRUE(found[0].forward_declarations_only);
  EXPECT_EQ(found[1].name, "pelko::media");
  EXPECT_EQ(found[1].line, 10);
  EXPECT_FALSE(found[1].forward_declarations_only);
  EXPECT_EQ(found[2].name, "pelko::media::detail");
}

}  // namespace
