/*
 * Runs the registered pick_music command against a scripted dialog and a scope that records its
 * calls, and compares the exact reply for each outcome. Each step puts an answer into the dialog
 * fake, calls the command through the table, then reads the reply and what the fakes noted. Both
 * fakes last for the whole test, so folders allowed by earlier picks stay in the list and later
 * steps look at its last entry.
 */
#include "rpc/clips.h"
#include "unit/features/clips/support.h"

#include "fakes/invoke.h"

namespace pelko::rpc {
namespace {

using namespace clips::testing;

class FakeDialogs : public host_api::Dialogs {
 public:
  // Holds one of three outcomes: an error, an empty optional for a cancelled dialog, or a path. It
  // starts as cancelled, so the first call needs no setup.
  std::expected<std::optional<fsys::path>, std::string> answer = std::optional<fsys::path>{};
  std::string title;
  std::vector<host_api::DialogFilter> filters;

  std::expected<std::optional<fsys::path>, std::string> pick_folder(std::string_view) override {
    return std::unexpected(std::string("unused"));
  }
  std::expected<std::optional<fsys::path>, std::string> open_file(
      std::string_view t, const std::vector<host_api::DialogFilter>& f) override {
    title = t;
    filters = f;
    return answer;
  }
  std::expected<std::optional<fsys::path>, std::string> save_file(std::string_view, std::string_view,
                                                                  const std::vector<host_api::DialogFilter>&) override {
    return std::unexpected(std::string("unused"));
  }
};

class FakeScope : public host_api::AssetScope {
 public:
  std::vector<std::pair<fsys::path, bool>> allowed;
  std::expected<void, std::string> allow_directory(const fsys::path& dir, bool recursive) override {
    allowed.emplace_back(dir, recursive);
    // Failing after the call is noted lets the successful picks below show that the command still
    // replies normally when the scope refuses.
    return std::unexpected(std::string("a scope error is not reported"));
  }
  bool is_allowed(const fsys::path&) const override { return false; }
  void revoke_directory(const fsys::path&, bool) override {}
};

TEST(PickMusic, DialogOutcomes) {
  ClipCommands commands;
  auto& table = commands.table;
  ASSERT_EQ(table.find("pick_music")->kind, CommandKind::Task);
  FakeDialogs dialogs;
  FakeScope scope;
  host_api::AppHandle app;
  app.dialogs = &dialogs;
  app.scope = &scope;

  auto reply = fakes::call(table, "pick_music", json::Json::object(), app);
  EXPECT_EQ(reply.body(), "null") << "cancelled";
  EXPECT_TRUE(scope.allowed.empty());
  EXPECT_EQ(dialogs.title, "Choose a music track");
  ASSERT_EQ(dialogs.filters.size(), 1u);
  EXPECT_EQ(dialogs.filters[0].name, "Audio");
  EXPECT_EQ(dialogs.filters[0].extensions, (std::vector<std::string>{"mp3", "wav", "m4a", "aac", "ogg", "flac"}));

  dialogs.answer = std::optional<fsys::path>("/music/Some \"Band\"/track 1.flac");
  reply = fakes::call(table, "pick_music", json::Json::object(), app);
  ASSERT_TRUE(reply.ok()) << reply.body();
  EXPECT_EQ(reply.body(), R"({"path":"/music/Some \"Band\"/track 1.flac","name":"track 1.flac"})");
  ASSERT_EQ(scope.allowed.size(), 1u);
  EXPECT_EQ(scope.allowed[0].first, fsys::path("/music/Some \"Band\""));
  EXPECT_FALSE(scope.allowed[0].second) << "without subfolders";

  dialogs.answer = std::optional<fsys::path>("/track.mp3");
  EXPECT_EQ(fakes::call(table, "pick_music", json::Json::object(), app).body(),
            R"({"path":"/track.mp3","name":"track.mp3"})");
  // The parent of a file directly under the root is the root itself, so that is what gets allowed.
  EXPECT_EQ(scope.allowed.back().first, fsys::path("/"));

  // The byte 0xFF never occurs in UTF-8, so the path in the reply carries U+FFFD (EF BF BD) in its
  // place, while the name becomes the fixed word "music".
  dialogs.answer = std::optional<fsys::path>("/m/bad\xff.ogg");
  EXPECT_EQ(fakes::call(table, "pick_music", json::Json::object(), app).body(),
            "{\"path\":\"/m/bad\xEF\xBF\xBD.ogg\",\"name\":\"music\"}");

  // A bare file name has an empty parent path, unlike /track.mp3 above, and the reply is an error
  // that quotes the path.
  dialogs.answer = std::optional<fsys::path>("relative.mp3");
  EXPECT_EQ(fakes::call(table, "pick_music", json::Json::object(), app).body(), "unusable file: relative.mp3");

  dialogs.answer = std::unexpected(std::string("no display"));
  reply = fakes::call(table, "pick_music", json::Json::object(), app);
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(reply.body(), "picker failed: no display");
}

}  // namespace
}  // namespace pelko::rpc
